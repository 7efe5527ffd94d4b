// Small Unicode reading shared by the tools that look at source text character by character:
// the one UTF-8 decoder of the tree, encoding one code point and the White_Space property, with
// trimming built on it. Header only; the decoding itself is utf8proc's, which reads UTF-8
// strictly (no overlong forms, surrogates, values past U+10FFFF or sequences cut short). A
// malformed byte reads as a U+FFFD of its own, and a code point with no UTF-8 form is written as
// U+FFFD: neither ever fails.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utf8proc.h>

namespace velmor::unicode {

// The code point of the well-formed UTF-8 sequence starting at text[i] (i < text.size()) and
// its length in bytes, or 0 (with `cp` untouched) where none starts there: a stray continuation
// byte, a byte that never starts one, an overlong form, a surrogate, a value past U+10FFFF or a
// sequence cut short. Every caller decides what a malformed byte becomes.
inline size_t decode_utf8_strict(std::string_view text, size_t i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(text[i]);
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  utf8proc_int32_t point = 0;
  const utf8proc_ssize_t length = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                                   static_cast<utf8proc_ssize_t>(text.size() - i), &point);
  if (length <= 0) return 0;
  cp = static_cast<char32_t>(point);
  return static_cast<size_t>(length);
}

// Whether the text is well-formed UTF-8 throughout.
inline bool is_well_formed_utf8(std::string_view text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    const size_t length = decode_utf8_strict(text, i, cp);
    if (length == 0) return false;
    i += length;
  }
  return true;
}

// Length in bytes of the UTF-8 sequence starting at text[i] (i < text.size()) and its code
// point. A byte that does not start a well-formed sequence counts as one character on its own,
// U+FFFD: read as its own value, a stray 0x85 or 0xA0 would pass for white space and be trimmed.
inline size_t decode_utf8(std::string_view text, size_t i, char32_t& cp) {
  if (const size_t length = decode_utf8_strict(text, i, cp)) return length;
  cp = 0xFFFD;
  return 1;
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
