// The position marker that every transform error carries: "@at:", the byte offset in decimal,
// one space, then the message. Language-level syntax errors put "Compilation error:
// SyntaxError: " after the marker. The semantic analysis writes "@pragma:" markers of the same
// shape, so the reader here accepts both. Later stages (pipeline, REPL, linter) read the
// marker back to point at the source; this file is the only place that knows its layout.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::parser {

// "@at:{offset} {message}".
std::string format_error_at(std::uint64_t offset, std::string_view message);

// "@at:{offset} Compilation error: SyntaxError: {message}".
std::string syntax_error_at(std::uint64_t offset, std::string_view message);

struct ErrorPosition {
  std::optional<std::uint64_t> offset;  // empty when the text carries no marker
  std::string_view rest;                // the text after the marker, or the whole text
};

// Reads an "@at:" (or else "@pragma:") marker: digits with at most one leading '+', fitting in
// 64 bits, then one space. Anything else leaves the text whole and the offset empty.
ErrorPosition split_error_position(std::string_view text);

// The human message of a marked error: the syntax-error prefix removed and the rest trimmed;
// a message without that prefix comes back exactly as it follows the marker.
std::string strip_error_prefix(std::string_view text);

}  // namespace velmor::parser
