// The REPL's set-up order, event loop and exit sequence.
#include "repl/repl_loop.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "core/config/xdg_dirs.h"
#include "repl/key_handling.h"
#include "repl/printing.h"
#include "repl/repl_app.h"
#include "repl/screen.h"
#include "repl/terminal.h"
#include "runtime/repl/exit_lines.h"

namespace velmor::repl {

namespace {

// Runs one terminal session from start-up to its exit code. Theme, executor, history and
// highlighter are set up first, then raw mode, the viewport and the terminate hook. Each turn of
// the loop draws a frame, waits for one event and hands a key or a paste to its handler, until
// exit_state leaves Running. Errors met while drawing, reading or handling go through one closure
// that drops the app and resets the terminal; a normal end prints an exit line and saves the
// history.
constexpr std::chrono::milliseconds kCursorReportTimeout{500};

std::string make_banner() {
  std::string banner(msg::kBannerTemplate);
  constexpr std::string_view placeholder = "{version}";
  for (size_t at = banner.find(placeholder); at != std::string::npos; at = banner.find(placeholder, at)) {
    banner.replace(at, placeholder.size(), msg::kVersion);
    // The search resumes after the inserted text, so a version that held the placeholder itself
    // could not loop forever.
    at += msg::kVersion.size();
  }
  return banner;
}

// The terminal with its viewport on the cursor's row (a new row when the cursor is inside a
// line that something else left unfinished).
tl::expected<Terminal, std::string> create_terminal(EventReader& reader) {
  // The size is not known yet, so a terminal of size zero asks for it and the real one is built
  // from the answer.
  Terminal probe(STDOUT_FILENO, TermSize{}, 0);
  tl::expected<TermSize, std::string> size = probe.query_size();
  if (!size) return tl::unexpected(size.error());
  Terminal terminal(STDOUT_FILENO, *size, 0);
  // Without a cursor report the viewport starts on the last row, which is 23 of 24 rows.
  uint16_t top = size->rows > 0 ? static_cast<uint16_t>(size->rows - 1) : 0;
  if (auto cursor = reader.query_cursor(terminal, kCursorReportTimeout)) {
    top = cursor->first;
    if (cursor->second > 0) {
      terminal.write("\r\n");
      // On the last row the line feed scrolls the screen instead: of 24 rows, 10 becomes 11 but 23
      // stays 23.
      if (top + 1 < size->rows) ++top;
    }
  }
  terminal.set_viewport_top(top);
  if (TermResult done = terminal.flush(); !done) return tl::unexpected(done.error());
  return terminal;
}

}  // namespace

tl::expected<int, std::string> run_repl_loop(std::unique_ptr<ReplExecutor> executor) {
  auto app = std::make_unique<ReplApp>();
  app->banner = make_banner();
  app->dark_theme = choose_dark_theme(std::getenv("VELMOR_THEME"), std::getenv("COLORFGBG"));
  app->executor = std::move(executor);
  if (std::optional<std::filesystem::path> dir = config::state_dir()) {
    std::error_code ignored;
    std::filesystem::create_directories(*dir, ignored);
    app->history.load(*dir / app->history_file_name);
  }
  if (auto highlighter = Highlighter::create(app->palette())) {
    app->highlighter = std::move(*highlighter);
  } else {
    (void)fmt::format(msg::kFailedToLoadGrammar, highlighter.error());  // colouring stays off
  }

  if (TermResult raw = enable_raw_mode(STDIN_FILENO); !raw) {
    return tl::unexpected(fmt::format(msg::kFailedRawMode, raw.error()));
  }
  EventReader reader(STDIN_FILENO);
  tl::expected<Terminal, std::string> created = create_terminal(reader);
  // The closure that cleans up needs a terminal, so raw mode is undone by hand here.
  if (!created) {
    (void)disable_raw_mode();
    return tl::unexpected(fmt::format(msg::kFailedCreateTerminal, created.error()));
  }
  Terminal& terminal = *created;
  install_terminate_hook();

  auto fail = [&](const std::string& error) -> tl::expected<int, std::string> {
    app.reset();  // without saving the history
    terminal.write("\x1b[?25h\x1b[?2004l");
    (void)terminal.flush();
    (void)disable_raw_mode();
    return tl::unexpected(fmt::format(msg::kReplError, error));
  };

  (void)print_colored(app->dim_color, terminal, app->banner);
  // Bracketed paste makes the terminal mark pasted text, which tells it from typed keys; both ways
  // out switch it off again.
  terminal.write("\x1b[?2004h");
  if (TermResult done = terminal.flush(); !done) return fail(done.error());

  while (app->exit_state == ExitState::Running) {
    if (TermResult done = render_frame(*app, terminal); !done) return fail(done.error());
    tl::expected<TerminalEvent, std::string> event = reader.read_event();
    if (!event) return fail(event.error());
    // Another kind of event has no handler and just leads to a new frame.
    if (const auto* key = std::get_if<KeyEvent>(&*event)) {
      if (TermResult done = handle_key(*app, *key, terminal); !done) return fail(done.error());
    } else if (const auto* paste = std::get_if<PasteEvent>(&*event)) {
      handle_paste(*app, paste->text);
    }
  }

  // Taken now because the return code needs it after the app is gone.
  const bool interrupted = app->exit_state == ExitState::Interrupted;
  (void)print_colored(app->dim_color, terminal, pick_exit_line(interrupted));
  terminal.write("\x1b[?25h\x1b[?2004l");
  if (TermResult done = terminal.flush(); !done) return fail(done.error());
  (void)app->history.save();
  app.reset();
  // By now the history has had its chance to be saved, so a failure here does not cost the
  // session's entries.
  if (TermResult raw = disable_raw_mode(); !raw) {
    return tl::unexpected(fmt::format(msg::kFailedDisableRawMode, raw.error()));
  }
  return interrupted ? 130 : 0;
}

}  // namespace velmor::repl
