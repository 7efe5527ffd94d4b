// Small Unicode reading shared by the tools that look at source text character by character:
// decoding and encoding one UTF-8 sequence and the White_Space property, with trimming built on
// it. Header only and free of any library; a malformed byte reads as a character of its own, and
// a code point with no UTF-8 form is written as U+FFFD: neither ever fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmor::unicode {

// Length in bytes of the UTF-8 sequence starting at text[i] (i < text.size()) and its code
// point. A byte that does not start a well-formed sequence counts as one character on its own.
inline size_t decode_utf8(std::string_view text, size_t i, char32_t& cp) {
  unsigned char c = static_cast<unsigned char>(text[i]);
  size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (length <= 1 || i + length > text.size()) {
    cp = c;
    return 1;
  }
  cp = c & (0xFF >> (length + 1));
  for (size_t k = 1; k < length; ++k) {
    unsigned char next = static_cast<unsigned char>(text[i + k]);
    if ((next & 0xC0) != 0x80) {
      cp = c;
      return 1;
    }
    cp = (cp << 6) | (next & 0x3F);
  }
  return length;
}

// Appends the UTF-8 form of a code point. A surrogate or a value past U+10FFFF has none and is
// written as U+FFFD, so the output is always well-formed.
inline void append_utf8(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The UTF-8 form of a code point, as append_utf8 writes it.
inline std::string encode_utf8(char32_t cp) {
  std::string out;
  append_utf8(out, cp);
  return out;
}

// The Unicode White_Space property.
inline bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Byte length of the leading run of white space.
inline size_t leading_space_length(std::string_view text) {
  size_t i = 0;
  char32_t cp;
  while (i < text.size()) {
    size_t length = decode_utf8(text, i, cp);
    if (!is_unicode_space(cp)) break;
    i += length;
  }
  return i;
}

// The text without its trailing white space.
inline std::string_view trim_end_space(std::string_view text) {
  size_t end = 0;
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    size_t length = decode_utf8(text, i, cp);
    i += length;
    if (!is_unicode_space(cp)) end = i;
  }
  return text.substr(0, end);
}

// Whether nothing but white space is left once the text is trimmed.
inline bool is_blank_text(std::string_view text) { return leading_space_length(text) == text.size(); }

}  // namespace velmor::unicode
