// /config: each subcommand takes the interpreter lock for its group of Python calls only, and
// every Python failure becomes an error row; the REPL goes on in every case.
#include "repl/config_command.h"

#include <fmt/format.h>

#include "core/config/xdg_dirs.h"
#include "repl/config_editor_texts.h"
#include "repl/config_value.h"
#include "repl/printing.h"
#include "repl/repl_app.h"
#include "runtime/value/py_ref.h"

namespace velmor::repl {

namespace {

using vm::PyRef;

ConfigCommandOutput plain(std::string text) { return {std::move(text), false}; }
ConfigCommandOutput failed(std::string text) { return {std::move(text), true}; }

// Gives displayable text in either case: without a path the message itself is returned, so callers
// need no error branch. It makes no Python call and runs outside the lock in show and the path
// subcommand.
std::string native_config_path() {
  std::optional<std::filesystem::path> path = config::get_config_path();
  return path ? path->string() : std::string(msg::kNoConfigPath);
}

// velmor._vorn.ConfigManager() with load_file() and load_env(); the lock is held.
tl::expected<PyRef, std::string> load_native_config_manager() {
  // The import and the calls below return new references, which steal hands over to PyRef. Those
  // references are dropped when the PyRef goes out of scope, so the caller's lock has to outlive
  // the returned manager.
  PyRef module = PyRef::steal(PyImport_ImportModule("velmor._vorn"));
  if (!module) return tl::unexpected(pending_python_error());
  PyRef manager = PyRef::steal(PyObject_CallMethod(module.get(), "ConfigManager", nullptr));
  if (!manager) return tl::unexpected(pending_python_error());
  // Stops at the first method that fails, so a manager is returned only after both loads
  // succeeded, the file before the environment.
  for (const char* method : {"load_file", "load_env"}) {
    PyRef done = PyRef::steal(PyObject_CallMethod(manager.get(), method, nullptr));
    if (!done) return tl::unexpected(pending_python_error());
  }
  return manager;
}

// Gathers the report as plain strings under the lock, then formats them after the lock is
// released. An early return on failure leaves the block and releases the lock too.
ConfigCommandOutput show() {
  std::vector<std::string> lines;
  {
    ConfigGilHold lock;
    tl::expected<PyRef, std::string> manager = load_native_config_manager();
    if (!manager) return failed(manager.error());
    tl::expected<std::vector<std::string>, std::string> report = report_lines_of(manager->get());
    if (!report) return failed(report.error());
    lines = std::move(*report);
  }
  std::string text = fmt::format(msg::kShowHead, native_config_path());
  for (const std::string& line : lines) {
    text += line;
    text += '\n';
  }
  // Removes the newline after the last row. With nothing but white space, find_last_not_of gives
  // npos, and npos + 1 wraps to 0, which empties the text.
  text.erase(text.find_last_not_of(" \t\n\r\f\v") + 1);
  return plain(std::move(text));
}

// Shows the value as Python's repr. The lock is declared first and therefore destroyed last, after
// the references below have been dropped.
ConfigCommandOutput get(std::string_view key) {
  ConfigGilHold lock;
  tl::expected<PyRef, std::string> manager = load_native_config_manager();
  if (!manager) return failed(manager.error());
  // The key is typed text and may hold bytes that are not UTF-8; "replace" turns those into U+FFFD
  // instead of failing the decoding.
  PyRef name = PyRef::steal(PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()), "replace"));
  PyRef value = name ? PyRef::steal(PyObject_CallMethod(manager->get(), "get", "O", name.get())) : PyRef();
  if (!value) return failed(pending_python_error());
  // This text stays in place when repr fails or its result cannot be encoded as UTF-8, so a value
  // that exists is still reported, not turned into an error.
  std::string shown(msg::kUnknownRepr);
  PyRef repr = PyRef::steal(PyObject_Repr(value.get()));
  if (repr) {
    Py_ssize_t size = 0;
    if (const char* data = PyUnicode_AsUTF8AndSize(repr.get(), &size)) shown.assign(data, static_cast<size_t>(size));
  }
  // Either of the two tolerated failures above leaves a Python exception set, which must not leak
  // into the next Python call.
  PyErr_Clear();
  return plain(fmt::format(msg::kGetLine, key, shown));
}

// Here `words` is the whole command, so the value starts at index 2 and is joined again with
// single spaces: {"set", "k", "a", "b"} writes "a b". The caller has checked that at least three
// words exist.
ConfigCommandOutput set(std::string_view key, const std::vector<std::string_view>& words) {
  std::string value;
  for (size_t i = 2; i < words.size(); ++i) {
    if (i > 2) value += ' ';
    value += words[i];
  }
  // Declared outside the block so that the result outlives the lock and the reply is formatted
  // without it.
  tl::expected<void, std::string> written;
  {
    ConfigGilHold lock;
    written = write_config_value(key, value);
  }
  if (!written) return failed(written.error());
  return plain(fmt::format(msg::kSetLine, key, value, msg::kSavedSuffix));
}

// A session flag is on exactly for the text "true".
bool session_flag(std::string_view value) { return value == "true"; }

// An optional "+", then digits only, within 64 bits.
std::optional<uint64_t> unsigned_decimal(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. With value
    // 1844674407370955161 a next digit of 5 still fits and gives UINT64_MAX, while 6 lowers the
    // limit to 1844674407370955160 and is rejected.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

// Words beyond those a subcommand needs are ignored, except for set, which takes them into the
// value. An unknown subcommand gives the usage text as an error.
std::optional<ConfigCommandOutput> config_subcommand(const std::vector<std::string_view>& words) {
  if (words.empty()) return std::nullopt;
  const std::string_view command = words[0];
  if (command == "show") return show();
  if (command == "get") {
    if (words.size() < 2) return failed(std::string(msg::kGetUsage));
    return get(words[1]);
  }
  if (command == "set") {
    if (words.size() < 3) return failed(std::string(msg::kSetUsage));
    return set(words[1], words);
  }
  if (command == "path") return plain(native_config_path());
  return failed(std::string(msg::kConfigUsage));
}

// Reads everything from Python first and touches the panel only after that has succeeded, so a
// failure leaves the panel as it was.
tl::expected<void, std::string> open_config_panel(ReplApp& app) {
  std::vector<std::string> lines;
  std::string path;
  {
    ConfigGilHold lock;
    tl::expected<PyRef, std::string> manager = load_native_config_manager();
    if (!manager) return tl::unexpected(manager.error());
    tl::expected<std::vector<std::string>, std::string> report = report_lines_of(manager->get());
    if (!report) return tl::unexpected(report.error());
    lines = std::move(*report);
    path = shown_config_path();
  }
  // Session flags are spelled in lower case, the same form that the editor writes when it toggles
  // one and that session_flag reads back.
  auto word = [](bool flag) { return std::string(flag ? "true" : "false"); };
  const std::vector<SessionEntry> session = {
      {"show_parse_time", word(app.show_parse_time)},
      {"show_exec_time", word(app.show_exec_time)},
      {"debug_mode", word(app.debug_mode)},
      {"max_history", fmt::format("{}", app.max_history)},
  };
  load_items(app.config_panel, parse_report_lines(lines), session);
  // load_items does not set or clear the path, so it is filled in separately.
  app.config_panel.path = std::move(path);
  return {};
}

// No output means that the panel was asked for, not that something failed. Opening it prints
// nothing unless the configuration could not be read.
void run_config_command(ReplApp& app, Terminal& terminal, const std::vector<std::string_view>& words) {
  std::optional<ConfigCommandOutput> output = config_subcommand(words);
  if (!output) {
    if (tl::expected<void, std::string> opened = open_config_panel(app); !opened) {
      (void)print_error(app.error_color, terminal, opened.error());
    }
    return;
  }
  if (output->error) {
    (void)print_error(app.error_color, terminal, output->text);
  } else {
    (void)print_plain(terminal, output->text);
  }
}

// Carries out the change record that the editor produced. A configuration change is written out, a
// session change only sets a field of the app, and both leave their result in the panel's message.
void apply_repl_change(ReplApp& app, const EditorChange& change) {
  ConfigEditor& panel = app.config_panel;
  if (const ConfigChange* config_change = std::get_if<ConfigChange>(&change)) {
    panel.message = write_config_change(*config_change);
    return;
  }
  const SessionChange& session = std::get<SessionChange>(change);
  bool known = true;
  if (session.key == "show_parse_time") {
    app.show_parse_time = session_flag(session.value);
  } else if (session.key == "show_exec_time") {
    app.show_exec_time = session_flag(session.value);
  } else if (session.key == "debug_mode") {
    // The text is parsed without a range check, since commit_edit has already held the number to
    // the limits in the key table. Text that does not parse leaves max_history as it was.
    app.debug_mode = session_flag(session.value);
  } else if (std::optional<uint64_t> history = session.key == "max_history" ? unsigned_decimal(session.value) : std::nullopt) {
    app.max_history = *history;
  } else {
    known = false;
  }
  panel.message = known ? EditorMessage{fmt::format(msg::kSessionSet, session.key, session.value), MessageKind::Info}
                        : EditorMessage{fmt::format(msg::kUnknownReplKey, session.key), MessageKind::Failure};
}

}  // namespace velmor::repl
