// Submit, the slash commands and output capture.
#include "repl/submit.h"

#include <Python.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "core/config/text_rules.h"
#include "core/grammar_info.h"
#include "core/ir/ir_debug_text.h"
#include "repl/completion.h"
#include "repl/printing.h"
#include "repl/repl_app.h"
#include "repl/text_width.h"
#include "tools/indentation/continuation.h"

namespace velmor::repl {

namespace {

// Carries a finished input from the editor to its effect. submit removes the input rows, records
// and echoes the text, then hands slash commands to run_command and other text to the executor:
// run_execution runs it, or in debug mode run_debug_display shows its IR and bytecode. While a
// program runs, OutputCapture redirects standard output into a pipe that a thread drains, and the
// text is printed afterwards. Leaving the REPL is signalled through app.exit_state, while a
// TermResult reports terminal failures. Direct Python calls here are made under GilHold, because
// the terminal loop runs without the interpreter lock.
struct CommandRow {
  std::string_view name;
  std::string_view synopsis;
  std::string_view help;
};

// Feeds help_text and nothing else; run_command matches names in its own chain of tests, so a new
// command needs an entry in both. Aliases such as q, cls and ctx are left out of the help. The
// array size must equal the number of rows, as a larger one would add empty rows to the help.
constexpr std::array<CommandRow, 13> kCommands = {{
    {"help", "", "Show this help"},
    {"exit", "", "Exit REPL"},
    {"clear", "", "Clear screen"},
    {"history", "", "Show command history"},
    {"load", "<file>", "Load and execute a file"},
    {"context", "[var]", "Show variables (or detail of one)"},
    {"stats", "", "Show execution statistics"},
    {"jit", "", "Toggle JIT compiler"},
    {"verbose", "", "Toggle verbose mode (show timings)"},
    {"debug", "", "Toggle debug mode (show IR and bytecode)"},
    {"time", "<expr>", "Benchmark an expression (adaptive iterations)"},
    {"config", "", "Show/edit configuration (show, get, set, path)"},
    {"version", "", "Show Velmor version"},
}};

// Holds the interpreter lock for a scope. PyGILState_Ensure may nest, so this also works on a
// thread that already has the lock. Copying is deleted because each Ensure needs exactly one
// Release, on the same thread.
class GilHold {
 public:
  GilHold() : state_(PyGILState_Ensure()) {}
  ~GilHold() { PyGILState_Release(state_); }
  GilHold(const GilHold&) = delete;
  GilHold& operator=(const GilHold&) = delete;

 private:
  PyGILState_STATE state_;
};

std::string_view on_off(bool on) { return on ? msg::kEnabled : msg::kDisabled; }

// Words at Unicode white space.
std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  // Decodes one character and reports its byte length, so both loops step over whole characters.
  // The words returned are views into text, which must outlive them; the /time command also relies
  // on this to find its place in the input.
  auto space_at = [&](size_t at, size_t* length) { return config::is_white_space(code_point_at(text, at, length)); };
  while (i < text.size()) {
    size_t length = 0;
    while (i < text.size() && space_at(i, &length)) i += length;
    const size_t start = i;
    while (i < text.size() && !space_at(i, &length)) i += length;
    // Trailing white space leaves an empty last stretch, which is dropped here.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

// Python buffers sys.stdout separately from C's stdout, so fflush alone would miss its text. The
// module and its dictionary are borrowed references and are not released. Any exception is
// cleared, so that it cannot surface in a later Python call.
void flush_python_stdout() {
  GilHold gil;
  PyObject* main = PyImport_AddModule("__main__");
  PyObject* globals = main ? PyModule_GetDict(main) : nullptr;
  if (globals) {
    PyObject* done = PyRun_String(msg::kFlushStdout, Py_file_input, globals, globals);
    Py_XDECREF(done);
  }
  PyErr_Clear();
}

void refresh_completion_data(ReplApp& app) {
  if (!app.executor) return;
  app.user_names = app.executor->user_names();
  const auto& keywords = grammar::ensure_grammar_info().keywords;
  app.completion_names.clear();
  // user_names stays complete, while completion_names leaves out names that are already builtins
  // or keywords.
  for (const std::string& name : app.user_names) {
    if (std::find(kCompletionBuiltins.begin(), kCompletionBuiltins.end(), name) != kCompletionBuiltins.end()) continue;
    if (keywords.contains(name)) continue;
    app.completion_names.push_back(name);
  }
  std::map<std::string, std::vector<std::string>> members;
  {
    GilHold gil;
    PyObject* context = app.executor->context();
    // A new reference, released at the end of the block; the context itself is not released here.
    // If the lookup fails, the loop below stops at once and no members are recorded.
    PyObject* globals = context ? PyObject_GetAttrString(context, "globals") : nullptr;
    if (!globals) PyErr_Clear();
    PyObject* builtins = PyImport_ImportModule("builtins");
    if (!builtins) PyErr_Clear();
    // Values of these types get no member list. A type that could not be fetched stays null and is
    // passed over below.
    PyObject* skip_types[3] = {nullptr, nullptr, nullptr};
    if (builtins) {
      const char* names[3] = {"int", "float", "bool"};
      for (int k = 0; k < 3; ++k) {
        skip_types[k] = PyObject_GetAttrString(builtins, names[k]);
        if (!skip_types[k]) PyErr_Clear();
      }
    }
    for (const std::string& name : app.user_names) {
      if (!globals) break;
      PyObject* key = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      PyObject* value = key ? PyObject_GetItem(globals, key) : nullptr;
      Py_XDECREF(key);
      if (!value) {
        PyErr_Clear();
        continue;
      }
      bool skip = false;
      for (PyObject* type : skip_types) {
        if (!type) continue;
        const int is = PyObject_IsInstance(value, type);
        // A failed check counts as "not an instance", so the value still gets its listing.
        if (is < 0) PyErr_Clear();
        if (is == 1) skip = true;
      }
      if (!skip) {
        // dir() can run a user-defined __dir__, which may raise; the error is cleared below and
        // the name simply gets no members.
        PyObject* listing = PyObject_Dir(value);
        if (listing && PyList_Check(listing)) {
          std::vector<std::string> kept;
          for (Py_ssize_t i = 0; i < PyList_GET_SIZE(listing); ++i) {
            PyObject* item = PyList_GET_ITEM(listing, i);
            if (!PyUnicode_Check(item)) continue;
            Py_ssize_t size = 0;
            // The bytes belong to the Python string, so they are copied into kept. The conversion
            // fails for text that UTF-8 cannot encode, such as a lone surrogate, and that item is
            // skipped.
            const char* data = PyUnicode_AsUTF8AndSize(item, &size);
            if (!data) {
              PyErr_Clear();
              continue;
            }
            if (size > 0 && data[0] == '_') continue;
            kept.emplace_back(data, static_cast<size_t>(size));
          }
          if (!kept.empty()) members[name] = std::move(kept);
        }
        Py_XDECREF(listing);
        PyErr_Clear();
      }
      Py_DECREF(value);
    }
    for (PyObject* type : skip_types) Py_XDECREF(type);
    Py_XDECREF(builtins);
    Py_XDECREF(globals);
  }
  // Swapped in after the loop is complete, so the old lists stay in place until the new ones are
  // ready.
  app.member_names = std::move(members);
}

TermResult run_execution(ReplApp& app, Terminal& terminal, const std::string& source,
                         std::chrono::steady_clock::time_point started) {
  // The local shared_ptr keeps the flag alive while arm_interrupt holds its raw address, until
  // disarm_interrupt at the end of the run.
  std::shared_ptr<std::atomic<bool>> flag = app.executor->interrupt_flag();
  arm_interrupt(flag.get());
  // In raw mode Ctrl+C arrives as a plain byte; cooked mode lets the terminal turn it into SIGINT,
  // which the handler below receives.
  const bool cooked = enter_cooked_mode();
  struct sigaction previous {};
  bool handler_installed = false;
  if (cooked) {
    struct sigaction action {};
    action.sa_handler = repl_interrupt_handler;
    sigemptyset(&action.sa_mask);
    // Lets many blocking system calls resume after the signal instead of failing with EINTR inside
    // the running program.
    action.sa_flags = SA_RESTART;
    handler_installed = ::sigaction(SIGINT, &action, &previous) == 0;
  } else {
    // Without cooked mode no handler is installed, so the flag is released again and the program
    // runs without this interrupt path.
    disarm_interrupt();
  }
  ExecOutcome outcome;
  std::string captured = capture_stdout([&] { outcome = app.executor->execute(source); });
  // The previous handler returns first, then raw mode, and the flag is disarmed last, so it stays
  // armed as long as our handler can be called.
  if (handler_installed) ::sigaction(SIGINT, &previous, nullptr);
  if (cooked) (void)enable_raw_mode(STDIN_FILENO);
  disarm_interrupt();

  while (captured.ends_with('\n')) captured.pop_back();
  // Printed before the outcome is looked at, so output written ahead of an error still appears,
  // above the error row.
  if (!captured.empty()) {
    if (TermResult done = print_plain(terminal, captured); !done) return done;
  }
  if (!outcome) {
    const std::string& message = outcome.error();
    // An error text that starts with "exit(" is taken as a request to leave: the loop's exit state
    // is set and no error is printed.
    if (message.size() >= 5 && message.starts_with("exit(")) {
      app.exit_state = ExitState::Normal;
      return {};
    }
    return print_error(app.error_color, terminal, message);
  }
  // Counted from submit's start time, so it includes the mode switches and the printing of
  // captured output. A failed run returns earlier and shows no time.
  const auto elapsed = std::chrono::steady_clock::now() - started;
  if (!outcome->text.empty()) {
    if (TermResult done = print_result(app, terminal, outcome->text, outcome->kind); !done) return done;
  }
  if (app.show_exec_time) {
    return print_plain(terminal, fmt::format(msg::kExecutionTime,
                                             format_duration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed))));
  }
  return {};
}

// Does not call execute, so no result or timing is printed. The text is printed once both steps
// succeed; if the bytecode dump fails, its error appears without the IR.
TermResult run_debug_display(ReplApp& app, Terminal& terminal, const std::string& source) {
  tl::expected<ir::IR, std::string> analysed = app.executor->analyse(source);
  if (!analysed) return print_error(app.error_color, terminal, analysed.error());
  std::string text(msg::kIrHeader);
  text += ir::ir_debug_text(*analysed);
  text += "\n\n";
  tl::expected<std::string, std::string> dump = app.executor->bytecode_dump(*analysed);
  if (!dump) return print_error(app.error_color, terminal, dump.error());
  text += *dump;
  return print_plain(terminal, text);
}

}  // namespace

// saved doubles as the "capture is active" mark: it is -1 when setup failed or finish has run. The
// reader thread owns text until it is joined, and stop is atomic because both threads use it.
struct OutputCapture::State {
  int saved = -1;
  int read_end = -1;
  std::string text;
  std::atomic<bool> stop{false};
  std::thread reader;
};

OutputCapture::OutputCapture() : state_(new State) {
  // Sends text already buffered to the real output, so that it does not end up in the capture.
  std::fflush(stdout);
  int fds[2];
  state_->saved = ::dup(STDOUT_FILENO);
  // If dup or pipe2 fails, standard output stays as it was, the program prints directly, and
  // finish returns an empty string.
  if (state_->saved < 0) return;
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ::close(state_->saved);
    state_->saved = -1;
    return;
  }
  ::dup2(fds[1], STDOUT_FILENO);
  ::close(fds[1]);
  state_->read_end = fds[0];
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  State* s = state_;
  // Drains the pipe while the program runs, so output past the pipe's capacity never blocks
  // the writer. It ends at end of file, or once asked to stop and nothing more is waiting (a
  // child process may keep a copy of the write end).
  s->reader = std::thread([s] {
    char chunk[65536];
    while (true) {
      struct pollfd p{s->read_end, POLLIN, 0};
      // The 20 ms timeout bounds how long an idle reader takes to notice stop. A result of 0 means
      // the pipe had nothing waiting, which is why stop is tested just in that case.
      const int n = ::poll(&p, 1, 20);
      if (n < 0 && errno != EINTR) break;
      if (n > 0) {
        const ssize_t got = ::read(s->read_end, chunk, sizeof chunk);
        if (got > 0) {
          s->text.append(chunk, static_cast<size_t>(got));
          continue;
        }
        if (got == 0) break;
        if (errno != EAGAIN && errno != EINTR) break;
      }
      if (n == 0 && s->stop.load()) break;
    }
  });
}

// The order matters. Both buffers are flushed while standard output is still the pipe; putting the
// saved descriptor back then closes this process's last write end, which gives the reader its end
// of file. text is read after the join. A second call returns an empty string.
std::string OutputCapture::finish() {
  if (state_->saved < 0) return {};
  std::fflush(stdout);
  flush_python_stdout();
  ::dup2(state_->saved, STDOUT_FILENO);
  ::close(state_->saved);
  state_->saved = -1;
  state_->stop.store(true);
  state_->reader.join();
  ::close(state_->read_end);
  state_->read_end = -1;
  // Repaired as one whole, because a character may have been split between two reads.
  return to_valid_utf8(state_->text);
}

OutputCapture::~OutputCapture() {
  // Covers a scope left before finish was called, for instance by an exception; the text is
  // dropped. Destroying a std::thread that was not joined would end the process.
  if (state_->saved >= 0) finish();
  delete state_;
}

std::string format_duration(std::chrono::nanoseconds duration) {
  // A negative duration counts as zero and prints as 0ns.
  const uint64_t ns = static_cast<uint64_t>(std::max<int64_t>(duration.count(), 0));
  auto with_fraction = [](uint64_t whole, uint64_t fraction, int digits, std::string_view unit) {
    std::string text = fmt::format("{}", whole);
    if (fraction > 0) {
      // Padded with leading zeros to keep the place value: 1050 ns has whole 1 and fraction 50,
      // which becomes 050, then 05, giving 1.05 in microseconds. The fraction is above zero, so
      // trimming stops before the text is empty.
      std::string frac = fmt::format("{:0{}}", fraction, digits);
      while (frac.ends_with('0')) frac.pop_back();
      text += "." + frac;
    }
    return text + std::string(unit);
  };
  if (ns >= 1000000000) return with_fraction(ns / 1000000000, ns % 1000000000, 9, "s");
  if (ns >= 1000000) return with_fraction(ns / 1000000, ns % 1000000, 6, "ms");
  if (ns >= 1000) return with_fraction(ns / 1000, ns % 1000, 3, "\u00b5s");
  return fmt::format("{}ns", ns);
}

std::string help_text() {
  std::string text(msg::kHelpHeader);
  for (const CommandRow& row : kCommands) {
    std::string field = "/" + std::string(row.name);
    if (!row.synopsis.empty()) field += " " + std::string(row.synopsis);
    text += fmt::format(msg::kHelpRow, field, row.help);
  }
  text += msg::kHelpKeys;
  return text;
}

TermResult submit(ReplApp& app, Terminal& terminal) {
  // Blanks the further input rows that render_frame drew, since the echo below prints the text
  // again.
  if (app.continuation_rows != 0) {
    for (size_t k = 1; k <= app.continuation_rows; ++k) {
      terminal.move_to(size_t(app.viewport_top) + k, 0);
      terminal.write("\x1b[2K");
    }
    if (TermResult done = terminal.flush(); !done) return done;
    app.continuation_rows = 0;
  }
  const std::string joined = app.input.text();
  const std::string text(config::trim_white_space(to_valid_utf8(joined)));
  // Cleared before the empty test, so submitting just white space also empties the input.
  app.input.clear();
  if (text.empty()) return {};
  // Recorded before anything runs, so slash commands and input that later fails are passed to the
  // history too.
  app.history.add(text);
  // Blanks as wide as the continuation prompt, given to print_echo for the rows after the first.
  const std::string further(display_width(app.continuation_prompt), ' ');
  const Highlighter* highlighter = app.highlighter ? &*app.highlighter : nullptr;
  if (TermResult done = print_echo(terminal, text, app.prompt, further, Style{app.prompt_color}, highlighter); !done)
    return done;
  // Tested before the executor, so commands work without one.
  if (text.starts_with('/')) return run_command(app, terminal, text);
  if (!app.executor) return {};
  const std::string source = indentation::preprocess_multiline(text);
  const auto started = std::chrono::steady_clock::now();
  TermResult done = app.debug_mode ? run_debug_display(app, terminal, source)
                                   : run_execution(app, terminal, source, started);
  // Runs after a failure as well, because statements before the error may already have defined
  // names.
  refresh_completion_data(app);
  return done;
}

TermResult run_command(ReplApp& app, Terminal& terminal, std::string_view text) {
  const std::string_view rest = text.substr(1);
  const std::vector<std::string_view> words = split_words(rest);
  // A lone slash has no command word and is ignored silently.
  if (words.empty()) return {};
  const std::string_view command = words[0];
  auto plain = [&](std::string_view t) { return print_plain(terminal, t); };
  auto error = [&](std::string_view t) { return print_error(app.error_color, terminal, t); };
  if (command == "h" || command == "help") return print_colored(app.dim_color, terminal, help_text());
  if (command == "exit" || command == "quit" || command == "q") {
    app.exit_state = ExitState::Normal;
    return {};
  }
  if (command == "clear" || command == "cls") {
    terminal.write("\x1b[2J\x1b[1;1H");
    return terminal.flush();
  }
  if (command == "history") {
    const auto& entries = app.history.entries;
    if (entries.empty()) return plain(msg::kNoHistory);
    std::string out(msg::kHistoryHeader);
    // Shows the last 20 entries under their original numbers: with 25 entries, first is 5 and the
    // rows run from 6 to 25.
    const size_t first = entries.size() > 20 ? entries.size() - 20 : 0;
    for (size_t i = first; i < entries.size(); ++i) out += fmt::format(msg::kHistoryRow, i + 1, entries[i]);
    out += fmt::format(msg::kHistoryTotal, entries.size());
    return plain(out);
  }
  if (command == "load") {
    // The path is the first word after the command, so it ends at the first white space and
    // further words are ignored.
    if (words.size() < 2) return error(msg::kLoadUsage);
    load_source_file(app, terminal, words[1]);
    return {};
  }
  if (command == "context" || command == "ctx") {
    if (!app.executor) return plain(msg::kNoVariables);
    if (words.size() < 2) {
      const std::vector<VariableRow> rows = app.executor->variable_rows();
      if (rows.empty()) return plain(msg::kNoVariables);
      std::string out(msg::kContextHeader);
      for (const VariableRow& row : rows) out += fmt::format(msg::kContextRow, row.name, row.type_name, row.value_text);
      return plain(out);
    }
    if (std::optional<std::string> detail = app.executor->variable_detail(words[1])) return plain(*detail);
    return error(fmt::format(msg::kVariableNotFound, words[1]));
  }
  if (command == "stats") {
    const size_t count = app.executor ? app.executor->user_names().size() : 0;
    return plain(fmt::format(msg::kStats, count, app.jit_toggle ? msg::kYes : msg::kNo, app.jit_threshold_shown));
  }
  if (command == "jit") {
    app.jit_toggle = !app.jit_toggle;
    return plain(fmt::format(msg::kJitState, on_off(app.jit_toggle)));
  }
  if (command == "verbose") {
    // Both flags flip together but the message reads show_parse_time, so they must start out equal
    // for it to describe the timing too.
    app.show_parse_time = !app.show_parse_time;
    app.show_exec_time = !app.show_exec_time;
    return plain(fmt::format(msg::kVerboseState, on_off(app.show_parse_time)));
  }
  if (command == "debug") {
    app.debug_mode = !app.debug_mode;
    return plain(fmt::format(msg::kDebugState, on_off(app.debug_mode)));
  }
  if (command == "time") {
    if (words.size() < 2) return error(msg::kTimeUsage);
    // The rest after the command word, its inner spaces and line breaks kept.
    const size_t after = static_cast<size_t>(command.data() + command.size() - rest.data());
    // command is a view into rest, so the pointer difference gives the offset just past it. For
    // "/time  a + b" that is 4, and trimming leaves "a + b".
    benchmark_expression(app, terminal, config::trim_white_space(rest.substr(after)));
    return {};
  }
  if (command == "config") {
    run_config_command(app, terminal, std::vector<std::string_view>(words.begin() + 1, words.end()));
    return {};
  }
  if (command == "v" || command == "version") {
    return print_colored(app.dim_color, terminal, fmt::format(msg::kVersionText, msg::kBuildMode));
  }
  // The hint row follows only if the error row could be printed.
  if (TermResult done = error(fmt::format(msg::kUnknownCommand, command)); !done) return done;
  return plain(msg::kTypeHelp);
}

}  // namespace velmor::repl
