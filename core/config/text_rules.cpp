/*
 * Implements the text checks and conversions that configuration values go through, working on
 * UTF-8 bytes without any locale. Decoding and classification are delegated to the unicode
 * helpers, and trim_white_space combines the two from each end. Trimming returns a view into the
 * caller's text, which must outlive it.
 */
#include "core/config/text_rules.h"

#include <charconv>

#include "core/unicode_text.h"

namespace velmor::config {

char32_t decode_at(std::string_view text, size_t i, size_t* length) {
  char32_t cp;
  *length = unicode::decode_utf8(text, i, cp);
  return cp;
}

bool is_white_space(char32_t cp) { return unicode::is_unicode_space(cp); }

bool is_valid_utf8(std::string_view text) { return unicode::is_well_formed_utf8(text); }

std::string_view trim_white_space(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t length;
    if (!is_white_space(decode_at(text, start, &length))) break;
    start += length;
  }
  size_t end = text.size();
  while (end > start) {
    // Steps back over continuation bytes to the lead byte, so a multi-byte space is decoded whole:
    // for E3 80 80 (U+3000), back moves two bytes to E3.
    size_t back = end - 1;
    while (back > start && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    size_t length;
    if (!is_white_space(decode_at(text, back, &length))) break;
    end = back;
  }
  return text.substr(start, end - start);
}

std::optional<int64_t> parse_signed_decimal(std::string_view text) {
  bool negative = false;
  // The sign is taken off by hand because from_chars rejects a leading "+"; a second sign then
  // fails the digit check.
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with the sign so that INT64_MIN fits.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  int64_t value = 0;
  const auto [end, error] = std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
  if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
  return value;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

size_t code_point_count(std::string_view text) {
  size_t count = 0;
  // Counts the bytes that are not continuation bytes, one per code point: "é" is C3 A9 and counts
  // once.
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

}  // namespace velmor::config
