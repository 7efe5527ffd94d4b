// Whether typed input goes on, and how lines that continue one another are glued before they
// run: the REPL's Enter key and submit path and the debugger console use these. The words come
// from GrammarInfo (the grammar's operator and block-keyword sets), never from lists of their
// own. Pure functions of their arguments; they never fail, whatever bytes the text holds.
#pragma once

#include <string>
#include <string_view>

namespace velmor::indentation {

// The line, without trailing white space, ends with "," or with an operator of the grammar.
bool ends_with_continuation(std::string_view line);

// The text is incomplete: more "{", "(" or "[" than their closers (each kind on its own, strings
// and comments counted too), an ending that continues, or a last word that opens a block.
bool should_continue_multiline(std::string_view text);

// The text with its implicit continuations joined: a line ending with an operator or a comma
// takes in the lines that follow it, and a line starting with "." and a name, "(" or "[" is
// appended to the line before. A single line comes back unchanged.
std::string preprocess_multiline(std::string_view code);

}  // namespace velmor::indentation
