// The alignment pass of the formatter's entry: match-arm arrows and trailing comments on
// consecutive lines are put in one column, but only where the author had already aligned the
// first two of them. Also the string scan that tells which lines begin or end inside a string
// literal, which the entry's clean-up uses to leave string contents alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::pretty {

// The state of the string scan, carried from one line to the next.
struct StringScan {
  bool in_string = false;
  bool triple = false;
  char quote = 0;
};

// Advances the scan over one line (without its line feed); a "#" outside strings ends the line.
void scan_string_line(std::string_view line, StringScan& state);

// Byte position of the first "=>" outside strings and brackets, before any comment.
std::optional<size_t> find_arrow(std::string_view line);

// `printed`: the printer's text; `marks`: its source line per output line; `source`: the text
// that was formatted. Returns the text with the aligned groups rewritten.
std::string align_lines(std::string_view printed, const std::vector<std::uint64_t>& marks, std::string_view source);

}  // namespace velmor::pretty
