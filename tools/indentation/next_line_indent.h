// How far the REPL indents the line it opens under an incomplete input: the unclosed braces and
// brackets of the whole text, read past strings and comments. A pure function of its argument;
// it never fails, whatever bytes the text holds.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmor::indentation {

// `indent_size` spaces for every unclosed "{" plus every unclosed "(" or "[" (the two counts
// clamped at 0 on their own). The contents of quoted and triple-quoted strings and of "#"
// comments are skipped.
uint64_t next_line_indent(std::string_view text, uint64_t indent_size);

}  // namespace velmor::indentation
