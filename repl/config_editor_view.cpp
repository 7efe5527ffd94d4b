// The editor's rows as escape-sequence text, and the REPL panel's layout below the input.
#include "repl/config_editor_view.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "repl/config_command.h"
#include "repl/config_editor_texts.h"
#include "repl/repl_app.h"
#include "repl/text_width.h"

namespace velmor::repl {

namespace {

// Builds the editor's rows as text with escape sequences and places them below the REPL's input.
// draw_config_panel asks the model for the display rows, lets it adjust the scroll position,
// formats the visible slice with the row builders and writes each row through cut_row. Values,
// sources, messages and the path go through drawable_text before they are formatted, because
// cut_row keeps escape sequences and would pass on those found in such a text. Keys take the other
// way: editor_key changes the model, and a resulting change record goes on to the application.
constexpr size_t kMaxReservedRows = 30;
constexpr size_t kMinListRows = 3;

}  // namespace

std::string drawable_text(std::string_view text) {
  std::string out;
  // A budget of SIZE_MAX columns means the text is not shortened for width here; fitting the
  // terminal is left to cut_row, which sees the whole row.
  size_t budget = SIZE_MAX;
  append_cut(out, text, budget);
  return out;
}

std::string cut_row(std::string_view row, size_t cols) {
  std::string out;
  size_t budget = cols;
  for (size_t i = 0; i < row.size();) {
    if (row[i] == '\x1b' && i + 1 < row.size() && row[i + 1] == '[') {
      // The search for the final byte (0x40 to 0x7E) starts after the "[", which is 0x5B and would
      // itself match. For "\x1b[90m" it stops at "m" and copies five bytes at no cost in columns.
      // The min covers a sequence that the end of the row breaks off.
      size_t end = i + 2;
      while (end < row.size() && !(row[end] >= 0x40 && row[end] <= 0x7E)) ++end;
      end = std::min(end + 1, row.size());
      out.append(row.substr(i, end - i));
      i = end;
      continue;
    }
    size_t length = 1;
    const char32_t cp = code_point_at(row, i, &length);
    const size_t width = static_cast<size_t>(char_width(cp));
    // Once the budget is 0 a character of width 0 still passes, so a combining mark stays with the
    // last character drawn. With one column left, a character two wide is dropped and the budget
    // set to 0; otherwise a narrow character behind it would slip into its place.
    if (width <= budget) {
      out.append(row.substr(i, length));
      budget -= width;
    } else {
      budget = 0;  // nothing after a character that did not fit
    }
    i += length;
  }
  return out;
}

std::string editor_header_row(uint8_t group, bool arrow_up, bool arrow_down) {
  std::string_view arrow;
  if (arrow_up) {
    arrow = msg::kArrowUp;
  } else if (arrow_down) {
    arrow = msg::kArrowDown;
  }
  return fmt::format(msg::kHeader, group_name(group), arrow);
}

std::string editor_item_row(const ConfigEditor& editor, size_t index, EditorFront front) {
  const EditorItem& item = editor.items[index];
  const std::string source = front == EditorFront::Panel ? source_label_report(drawable_text(item.source))
                                                         : source_label_editor(drawable_text(item.source));
  // A copy is changed so that the model keeps the real value while value_cell gets the filtered
  // one. The index must be below items.size(); it is not checked here.
  EditorItem shown = item;
  shown.value = drawable_text(item.value);
  if (index != editor.selected) {
    return fmt::format(msg::kItemRow, modified_marker(item), item.key, value_cell(shown), source);
  }
  // The edit buffer belongs to the selected item, so it replaces the value cell in this row and
  // not in the others.
  const std::string value =
      editor.edit_buffer ? fmt::format(msg::kEditCell, drawable_text(*editor.edit_buffer)) : value_cell(shown);
  const std::string range =
      item.kind.tag == KeyKindTag::Int ? fmt::format(msg::kRangeHint, item.kind.min, item.kind.max) : std::string();
  return fmt::format(msg::kSelectedRow, modified_marker(item), item.key, value, range, source);
}

std::string editor_footer_row(const ConfigEditor& editor, EditorFront front) {
  // A message takes precedence over both hints, so while one is set the footer does not show the
  // keys, even during an edit.
  if (editor.message) {
    return fmt::format(msg::kMessageRow, message_color(editor.message->kind), drawable_text(editor.message->text));
  }
  if (editor.edit_buffer) return fmt::format(msg::kGreyRow, msg::kEditFooter);
  return fmt::format(msg::kGreyRow, front == EditorFront::Panel ? msg::kPanelFooter : msg::kScreenFooter);
}

std::vector<std::string> editor_help_rows(EditorFront front) {
  std::vector<std::string> rows;
  for (std::string_view text : msg::kHelpRows) rows.push_back(fmt::format(msg::kGreyRow, text));
  rows.push_back(fmt::format(msg::kGreyRow, front == EditorFront::Panel ? msg::kPanelHelpLast : msg::kScreenHelpLast));
  return rows;
}

size_t config_panel_reserved_rows(const ConfigEditor& panel) {
  if (!panel.active) return 0;
  const size_t count = display_rows(panel.items).size();
  // The two extra rows are for the title and the footer. 24 display rows reserve 26, and 40 are
  // capped to 30 and reserve 32.
  return count == 0 ? 0 : std::min(count, kMaxReservedRows) + 2;
}

size_t draw_config_panel(ConfigEditor& panel, Terminal& terminal, size_t y0, size_t rows, size_t cols) {
  const std::vector<DisplayRow> display = display_rows(panel.items);
  const size_t r = display.size();
  if (!panel.active || r == 0) return 0;
  // Compared before subtracting because size_t would wrap around. With 24 rows and y0 = 10 the
  // list gets 12; with y0 = 22 it gets 0, which the next line raises to at most 3.
  const size_t avail = rows > y0 + 2 ? rows - y0 - 2 : 0;
  const size_t shown = std::min(r, std::max(avail, kMinListRows));
  // Must come before scroll is read, since it may move it to keep the selection in view. The
  // height passed includes the title and footer rows.
  ensure_visible(panel, shown + 2);
  const size_t first = std::min(panel.scroll, r);
  const size_t last = std::min(r, first + shown);

  size_t y = y0;
  auto put = [&](const std::string& text) {
    if (y < rows) {
      terminal.move_to(y, 0);
      terminal.write("\x1b[2K");
      terminal.write(cut_row(text, cols));
    }
    // Counted even when the row lies below the terminal and is not written, so the result is the
    // height the panel wants.
    ++y;
  };
  if (!panel.path.empty()) put(fmt::format(msg::kPanelTitle, drawable_text(panel.path)));
  for (size_t k = first; k < last; ++k) {
    if (const HeaderRow* header = std::get_if<HeaderRow>(&display[k])) {
      const bool up = k == first && first > 0;
      // Arrows appear on a header at the edge of the visible slice. With 24 display rows, scroll 5
      // and 12 shown, a header in row 5 gets the up arrow and one in row 16 the down arrow; a
      // header that is both first and last prefers up.
      const bool down = !up && k == last - 1 && first + shown < r;
      put(editor_header_row(header->group, up, down));
    } else {
      put(editor_item_row(panel, std::get<ItemRow>(display[k]).item, EditorFront::Panel));
    }
  }
  put(editor_footer_row(panel, EditorFront::Panel));
  if (panel.show_help) {
    for (const std::string& row : editor_help_rows(EditorFront::Panel)) put(row);
  }
  return y - y0;
}

void handle_config_panel_key(ReplApp& app, const KeyEvent& key) {
  EditorKeyOutcome outcome = editor_key(app.config_panel, key);
  if (outcome.leave) {
    close_editor(app.config_panel);
    return;
  }
  if (outcome.change) apply_repl_change(app, *outcome.change);
}

}  // namespace velmor::repl
