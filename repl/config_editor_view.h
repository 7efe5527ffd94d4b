// Drawing the configuration editor: the rows both front ends share (group headers, items, the
// footer and help), the REPL's panel below the input, and the key handling of the panel.
// Every row is cut at the terminal's right edge (escape sequences kept, text dropped), and
// texts from outside (values, the path, what is typed) lose their control characters first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "repl/config_editor_model.h"
#include "repl/key_decoder.h"
#include "repl/terminal.h"

namespace velmor::repl {

struct ReplApp;

enum class EditorFront : uint8_t { Panel, Screen };

std::string editor_header_row(uint8_t group, bool arrow_up, bool arrow_down);
std::string editor_item_row(const ConfigEditor& editor, size_t item, EditorFront front);
std::string editor_footer_row(const ConfigEditor& editor, EditorFront front);
// The five help rows.
std::vector<std::string> editor_help_rows(EditorFront front);
// A text from outside without its control characters.
std::string drawable_text(std::string_view text);
// The row cut to `cols` columns; its escape sequences all kept.
std::string cut_row(std::string_view row, size_t cols);

// Rows render_frame reserves for the panel: min(display rows, 30) + 2, none when it is closed.
size_t config_panel_reserved_rows(const ConfigEditor& panel);
// Draws the panel from row y0 of a terminal of `rows` rows and `cols` columns; returns the
// number of rows the panel uses (drawn or not, past the bottom).
size_t draw_config_panel(ConfigEditor& panel, Terminal& terminal, size_t y0, size_t rows, size_t cols);

// Key mode of the open panel: the editor's key map, leaving closes the panel, a change is
// applied with apply_repl_change.
void handle_config_panel_key(ReplApp& app, const KeyEvent& key);

}  // namespace velmor::repl
