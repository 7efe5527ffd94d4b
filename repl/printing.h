// Printing above the REPL's input: texts become styled rows (one per line; a trailing line
// feed makes no empty row) inserted above the inline viewport.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "repl/repl_executor.h"
#include "repl/styled_text.h"
#include "repl/terminal.h"

namespace velmor::repl {

struct ReplApp;
class Highlighter;

// The lines of a text: a line feed ends a line and takes a carriage return before it along;
// a last line without a line feed counts; an empty text has none.
std::vector<std::string_view> split_lines(std::string_view text);

TermResult print_plain(Terminal& terminal, std::string_view text);
TermResult print_colored(Rgb color, Terminal& terminal, std::string_view text);
TermResult print_error(Rgb color, Terminal& terminal, std::string_view text);
TermResult print_result(const ReplApp& app, Terminal& terminal, std::string_view text, ResultKind kind);
TermResult print_echo(Terminal& terminal, std::string_view text, std::string_view first_prefix,
                      std::string_view further_prefix, const Style& prefix_style, const Highlighter* highlighter);

}  // namespace velmor::repl
