// The standalone screen's set-up, loop and tear-down. The alternate screen is left and raw mode
// ended on quitting, on a failure, and at std::terminate (a hook chained before the REPL's,
// which ends raw mode); a failure of the tear-down itself is ignored.
#include "repl/config_screen.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <exception>

#include <fmt/format.h>

#include "repl/config_editor_texts.h"
#include "repl/config_editor_view.h"
#include "repl/config_value.h"

namespace velmor::repl {

namespace {

// Runs the editor full screen on the terminal until a key asks to leave. run_config_screen turns
// on raw mode, installs a terminate hook, switches to the alternate screen and hands over to
// screen_loop, which draws a frame, flushes it, waits for a key and applies the change it
// produced. Failures of the terminal come back as text through the loop, and the tear-down then
// runs in the reverse order of the set-up. g_on_alternate_screen tells the hook whether there is a
// screen to leave.
constexpr std::string_view kEnterScreen = "\x1b[?1049h\x1b[?25l";
constexpr std::string_view kLeaveScreen = "\x1b[?25h\x1b[?1049l";
constexpr size_t kMinListRows = 3;

std::atomic<bool> g_on_alternate_screen{false};
std::terminate_handler g_next_terminate = nullptr;

void leave_screen_on_terminate() {
  // The exchange makes this write happen at most once for each time the flag is set. It goes
  // straight to the descriptor because the Terminal object is local to run_config_screen and out
  // of reach here.
  if (g_on_alternate_screen.exchange(false)) {
    [[maybe_unused]] const ssize_t n = ::write(STDOUT_FILENO, kLeaveScreen.data(), kLeaveScreen.size());
  }
  if (g_next_terminate) g_next_terminate();
  // A terminate handler must not return, so this ends the process if there is no next handler or
  // if that one comes back.
  std::abort();
}

void install_screen_terminate_hook() {
  // The static initialiser runs once per process, however often the screen is opened. A second
  // set_terminate would return this very hook as the next one, and it would then call itself
  // without end.
  static const bool installed = [] {
    install_terminate_hook();
    g_next_terminate = std::set_terminate(leave_screen_on_terminate);
    return true;
  }();
  (void)installed;
}

tl::expected<void, std::string> screen_loop(ConfigEditor& editor, Terminal& terminal, EventReader& reader) {
  while (true) {
    // Asked anew for every frame, so a changed terminal size takes effect with the next key.
    tl::expected<TermSize, std::string> size = terminal.query_size();
    if (!size) return tl::unexpected(size.error());
    draw_config_screen(editor, terminal, *size);
    if (TermResult done = terminal.flush(); !done) return tl::unexpected(done.error());
    KeyEvent key;
    // Events other than keys are read and dropped without drawing a new frame.
    while (true) {
      tl::expected<TerminalEvent, std::string> event = reader.read_event();
      if (!event) return tl::unexpected(event.error());
      if (const KeyEvent* got = std::get_if<KeyEvent>(&*event)) {
        key = *got;
        break;
      }
    }
    EditorKeyOutcome outcome = editor_key(editor, key);
    if (outcome.leave) return {};
    if (outcome.change) apply_screen_change(editor, *outcome.change);
  }
}

}  // namespace

void draw_config_screen(ConfigEditor& editor, Terminal& terminal, TermSize size) {
  const size_t rows_total = size.rows;
  const size_t cols = size.cols;
  const std::vector<DisplayRow> display = display_rows(editor.items);
  const size_t r = display.size();
  // The list gets the terminal's rows less three, but at least three if there are that many: with
  // 24 display rows, a terminal of 24 rows shows 21 and one of 4 rows asks for 3. Rows past the
  // bottom are skipped by put.
  const size_t v = std::min(r, std::max(rows_total > 3 ? rows_total - 3 : 0, kMinListRows));
  ensure_visible(editor, v + 2);
  const size_t first = std::min(editor.scroll, r);
  const size_t last = std::min(r, first + v);

  size_t y = 0;
  auto put = [&](const std::string& text) {
    if (y < rows_total) {
      terminal.move_to(y, 0);
      terminal.write("\x1b[2K");
      terminal.write(cut_row(text, cols));
    }
    ++y;
  };
  put(fmt::format(msg::kScreenTitle, drawable_text(editor.path)));
  for (size_t k = first; k < last; ++k) {
    if (const HeaderRow* header = std::get_if<HeaderRow>(&display[k])) {
      const bool up = k == first && editor.scroll > 0;
      const bool down = !up && k == last - 1 && last < r;
      put(editor_header_row(header->group, up, down));
    } else {
      put(editor_item_row(editor, std::get<ItemRow>(display[k]).item, EditorFront::Screen));
    }
  }
  put(editor_footer_row(editor, EditorFront::Screen));
  if (editor.show_help) {
    for (const std::string& row : editor_help_rows(EditorFront::Screen)) put(row);
  }
  // No frame clears the whole screen, so lines left by a longer earlier frame, such as one with
  // help open, are erased here.
  for (; y < rows_total; ++y) {
    terminal.move_to(y, 0);
    terminal.write("\x1b[2K");
  }
}

void apply_screen_change(ConfigEditor& editor, const EditorChange& change) {
  if (const SessionChange* session = std::get_if<SessionChange>(&change)) {
    editor.message = EditorMessage{fmt::format(msg::kSaved, session->key, session->value), MessageKind::Info};
    return;
  }
  editor.message = write_config_change(std::get<ConfigChange>(change));
}

tl::expected<void, std::string> run_config_screen(ConfigEditor& editor) {
  // A failure here returns at once, as nothing has been changed yet that the tear-down would have
  // to undo.
  if (TermResult raw = enable_raw_mode(STDIN_FILENO); !raw) return tl::unexpected(raw.error());
  install_screen_terminate_hook();
  Terminal terminal(STDOUT_FILENO, TermSize{}, 0);
  terminal.write(kEnterScreen);
  // Set before the flush, so that a terminate during the flush or the loop already finds it.
  g_on_alternate_screen = true;
  tl::expected<void, std::string> result;
  // A failed flush is stored rather than returned, so that control still reaches the tear-down
  // below.
  if (TermResult done = terminal.flush(); !done) {
    result = tl::unexpected(done.error());
  } else {
    EventReader reader(STDIN_FILENO);
    result = screen_loop(editor, terminal, reader);
  }
  terminal.write(kLeaveScreen);
  (void)terminal.flush();
  // Cleared after the leaving sequence has been flushed; clearing it earlier would let a terminate
  // in between skip leaving the screen.
  g_on_alternate_screen = false;
  (void)disable_raw_mode();
  return result;
}

}  // namespace velmor::repl
