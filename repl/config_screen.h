// The standalone configuration editor: the editor of config_editor_model.h full screen on the
// terminal's alternate screen, every change written at once. Its Python entry,
// _repl.run_config_editor, loads the configuration and then calls run_config_screen with the
// interpreter lock released.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "repl/config_editor_model.h"
#include "repl/terminal.h"

namespace velmor::repl {

// One frame of the screen for a terminal of `size`.
void draw_config_screen(ConfigEditor& editor, Terminal& terminal, TermSize size);

// Applies one change record: a session key only shows its message, a configuration key is
// written (taking the interpreter lock around the write).
void apply_screen_change(ConfigEditor& editor, const EditorChange& change);

// Set-up, the key loop and the tear-down on standard input and output; the error is the text
// of a failure of the terminal. The tear-down runs on every way out.
tl::expected<void, std::string> run_config_screen(ConfigEditor& editor);

}  // namespace velmor::repl
