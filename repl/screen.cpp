// Frame drawing. Rows past the bottom of the terminal are not written (an input taller than the
// screen shows its top); every row is cut at the right edge.
#include "repl/screen.h"

#include <fmt/format.h>

#include <algorithm>

#include "repl/config_editor_view.h"
#include "repl/repl_app.h"
#include "repl/text_width.h"

namespace velmor::repl {

namespace {

// Paints a frame from ReplApp's state and records how many rows it took. render_frame re-reads the
// terminal size, has draw_first_line paint the viewport row, scrolls if the rows below do not fit,
// then writes the further input lines, the popup and the config panel from top to bottom. The row
// counts it leaves in the app tell the next frame what to blank, and submit uses them to remove
// the input rows. clear_screen resets that same state.
constexpr size_t kPopupRows = 8;
constexpr size_t kPopupWidth = 42;

// Saturates instead of wrapping: 70000 becomes 65535, where a bare cast would give 4464.
uint16_t clamp16(size_t v) { return static_cast<uint16_t>(std::min<size_t>(v, 65535)); }

// A span as the direct writes draw it: plain text as is, else bold, colour, text, reset.
void write_span(Terminal& terminal, const Span& span, size_t& budget) {
  // The budget is passed by reference so that the spans of a row, and the hint after them, draw on
  // one column allowance.
  std::string text;
  append_cut(text, span.text, budget);
  if (span.style.plain()) {
    terminal.write(text);
    return;
  }
  if (span.style.bold) terminal.write("\x1b[1m");
  if (span.style.grey) terminal.write("\x1b[90m");
  if (span.style.fg) terminal.write(rgb_sgr(*span.style.fg));
  terminal.write(text);
  terminal.write("\x1b[0m");
}

std::string popup_row(const CompletionCandidate& candidate, bool selected) {
  // The candidate gets what the kind and three more columns leave: a 7-byte kind gives 42 - 10 =
  // 32.
  const size_t w = kPopupWidth > candidate.kind.size() + 3 ? kPopupWidth - (candidate.kind.size() + 3) : 0;
  std::string_view text = candidate.text;
  if (text.size() > w) {
    // cut is the index of the first dropped byte and moves back while that byte continues a
    // character, so no character is split. With w = 32 and a two-byte character at bytes 31 and
    // 32, 31 bytes are kept.
    size_t cut = w;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    text = text.substr(0, cut);
  }
  size_t chars = 0;
  // Counts characters by skipping UTF-8 continuation bytes, so names with accents get enough
  // padding to keep the kind column aligned.
  for (char c : text) chars += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  std::string padded(text);
  if (chars < w) padded.append(w - chars, ' ');
  std::string row;
  if (selected) row += "\x1b[48;2;60;60;80m\x1b[1m";
  row += " ";
  row += padded;
  // Changes the foreground alone, so a selected row's background runs on under the kind until the
  // final reset.
  row += " \x1b[90m";
  row += candidate.kind;
  row += "\x1b[0m";
  return row;
}

}  // namespace

StyledLine input_line_spans(const ReplApp& app, std::string_view line) {
  if (app.highlighter) return app.highlighter->highlight_line(line);
  return {Span{std::string(line), Style{}}};
}

void draw_first_line(ReplApp& app, Terminal& terminal) {
  // Copied before the early return, so the app's row follows the terminal's even when nothing can
  // be drawn. The input must hold at least one line, since lines[0] is read unchecked.
  app.viewport_top = terminal.viewport_top();
  if (terminal.size().cols == 0 || terminal.size().rows == 0) return;
  StyledLine row;
  if (app.search.active) {
    Style grey;
    grey.grey = true;
    grey.italic = true;
    row.push_back(Span{fmt::format(msg::kSearchPrompt, app.search.query), grey});
    for (Span& span : input_line_spans(app, app.input.lines[0])) row.push_back(std::move(span));
  } else {
    row.push_back(Span{app.prompt, Style{app.prompt_color}});
    for (Span& span : input_line_spans(app, app.input.lines[0])) row.push_back(std::move(span));
    if (app.input.cursor_row == 0 && app.hint) {
      Style grey;
      grey.grey = true;
      row.push_back(Span{*app.hint, grey});
    }
  }
  terminal.draw_viewport(row);
}

TermResult render_frame(ReplApp& app, Terminal& terminal) {
  // Must be summed before the counters are overwritten below; the blanking loop at the end
  // compares it with the new total.
  const size_t old_total = size_t(app.popup_rows) + app.continuation_rows + app.panel_rows;
  // Hides the cursor while it jumps between rows; it is shown again once it stands at its final
  // place.
  terminal.write("\x1b[?25l\x1b[0m\x1b[0m");
  tl::expected<TermSize, std::string> size = terminal.query_size();
  if (!size) return tl::unexpected(size.error());
  if (*size != terminal.size()) terminal.resize(*size);
  draw_first_line(app, terminal);

  const size_t rows = terminal.size().rows;
  const size_t cols = terminal.size().cols;
  const size_t n = app.input.lines.size();
  const size_t count = app.popup.visible ? app.popup.candidates.size() : 0;
  // Up to eight candidates, plus a counter row when there are more: 5 candidates take 5 rows, 12
  // take 9.
  const size_t popup = count > 0 ? std::min(count, kPopupRows) + (count > kPopupRows ? 1 : 0) : 0;
  const size_t needed = (n - 1) + popup + config_panel_reserved_rows(app.config_panel);
  const size_t space = rows > size_t(app.viewport_top) + 1 ? rows - app.viewport_top - 1 : 0;
  if (needed > space) {
    // Scroll the screen up by k rows from its last row; the viewport moves up with it.
    const size_t k = std::min(needed - space, size_t(app.viewport_top));
    if (k > 0) {
      terminal.move_to(rows - 1, 0);
      terminal.write(std::string(k, '\n'));
      terminal.write(fmt::format("\x1b[{}A", k));
      if (TermResult done = terminal.flush(); !done) return done;
      if (TermResult done = terminal.flush(); !done) return done;
      terminal.set_viewport_top(static_cast<uint16_t>(app.viewport_top - k));
      // Repaints the first line at its new row and refreshes app.viewport_top, which top is read
      // from next.
      draw_first_line(app, terminal);
    }
  }
  const size_t top = app.viewport_top;
  auto on_screen = [&](size_t row) { return row < rows; };

  const size_t prompt_width = display_width(app.continuation_prompt);
  for (size_t i = 1; i < n && on_screen(top + i); ++i) {
    terminal.move_to(top + i, 0);
    terminal.write("\x1b[2K");
    terminal.write(rgb_sgr(app.prompt_color));
    terminal.write(app.continuation_prompt);
    terminal.write("\x1b[0m");
    size_t budget = cols > prompt_width ? cols - prompt_width : 0;
    for (const Span& span : input_line_spans(app, app.input.lines[i])) write_span(terminal, span, budget);
    if (i == n - 1 && app.hint) {
      std::string hint;
      append_cut(hint, *app.hint, budget);
      terminal.write("\x1b[90m");
      terminal.write(hint);
      terminal.write("\x1b[0m");
    }
  }
  app.continuation_rows = clamp16(n - 1);

  app.popup_rows = 0;
  if (count > 0) {
    const size_t shown = std::min(count, kPopupRows);
    const size_t selected = app.popup.selected;
    // Keeps the selection in view: with selected = 10 and shown = 8, first is 3 and the selection
    // is on the last popup row.
    const size_t first = selected >= shown ? selected - shown + 1 : 0;
    for (size_t k = 0; k < shown && first + k < count; ++k) {
      if (!on_screen(top + n + k)) continue;
      terminal.move_to(top + n + k, 2);
      // Erases the whole row, columns 0 and 1 included, without moving the cursor.
      terminal.write("\x1b[2K");
      terminal.write(popup_row(app.popup.candidates[first + k], first + k == selected));
    }
    if (count > kPopupRows && on_screen(top + n + shown)) {
      terminal.move_to(top + n + shown, 2);
      terminal.write("\x1b[2K\x1b[90m");
      terminal.write(fmt::format(msg::kPopupCounter, first + shown, count));
      terminal.write("\x1b[0m");
    }
    app.popup_rows = clamp16(shown + (count > kPopupRows ? 1 : 0));
  }
  app.panel_rows = clamp16(draw_config_panel(app.config_panel, terminal, top + n + app.popup_rows, rows, cols));

  const size_t new_total = size_t(app.popup_rows) + app.continuation_rows + app.panel_rows;
  // Row t lies at top + t + 1. If the last frame used 9 rows and this one 3, rows top + 4 to top +
  // 9 are blanked.
  for (size_t t = new_total; t < old_total; ++t) {
    if (!on_screen(top + t + 1)) break;
    terminal.move_to(top + t + 1, 0);
    terminal.write("\x1b[2K");
  }

  const std::string& line = app.input.line();
  // cursor_col is a byte offset, so the text before it is measured in columns; wide characters
  // would otherwise misplace the cursor.
  size_t col = display_width(app.input.cursor_row == 0 ? app.prompt : app.continuation_prompt) +
               display_width(std::string_view(line).substr(0, std::min(app.input.cursor_col, line.size())));
  if (cols > 0) col = std::min(col, cols - 1);
  const size_t row = std::min(top + app.input.cursor_row, rows > 0 ? rows - 1 : 0);
  terminal.move_to(row, col);
  terminal.write("\x1b[?25h");
  return terminal.flush();
}

TermResult clear_screen(ReplApp& app, Terminal& terminal) {
  terminal.write("\x1b[0m\x1b[0m\x1b[2J");
  terminal.move_to(0, 0);
  if (TermResult done = terminal.flush(); !done) return done;
  // Reached after a successful flush. With the counts at zero, the next frame has no old rows to
  // blank.
  app.popup_rows = app.continuation_rows = app.panel_rows = app.viewport_top = 0;
  app.popup.close();
  close_editor(app.config_panel);
  terminal.clear_viewport_at_top();
  return {};
}

}  // namespace velmor::repl
