// The REPL's frame: the first input line in the inline viewport, the further input lines and
// the completion popup written below it as cursor moves, row clears and SGR sequences, and the
// cursor placed last. Rows a taller earlier frame used are blanked.
#pragma once

#include "repl/terminal.h"

namespace velmor::repl {

struct ReplApp;

TermResult render_frame(ReplApp& app, Terminal& terminal);
TermResult clear_screen(ReplApp& app, Terminal& terminal);
void draw_first_line(ReplApp& app, Terminal& terminal);

// The spans of one input line: highlighted, or the plain text without a highlighter.
StyledLine input_line_spans(const ReplApp& app, std::string_view line);

}  // namespace velmor::repl
