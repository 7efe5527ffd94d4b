// Small text rules of the configuration layer: UTF-8 validity, trimming of Unicode white space,
// the strict signed decimal integer, and ASCII lower-casing (the Python layer installs the full
// Unicode mapping where it has one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::config {

bool is_valid_utf8(std::string_view text);

// The code point at byte `i` (< the text's size) of UTF-8 text and, in `length`, how many bytes
// it takes (never more than remain); a byte that starts no well-formed sequence is one byte of
// U+FFFD.
char32_t decode_at(std::string_view text, size_t i, size_t* length);

// The Unicode White_Space property.
bool is_white_space(char32_t cp);

// The text without the Unicode white space at both ends (the text must be valid UTF-8).
std::string_view trim_white_space(std::string_view text);

// True when the text is empty after trimming.
inline bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

// One optional "+" or "-", then one or more ASCII digits and nothing else, within int64.
std::optional<int64_t> parse_signed_decimal(std::string_view text);

std::string ascii_lower(std::string_view text);

// The number of code points of valid UTF-8 text.
size_t code_point_count(std::string_view text);

}  // namespace velmor::config
