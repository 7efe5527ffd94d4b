// Widths and character classes through utf8proc.
#include "repl/text_width.h"

#include <utf8proc.h>

#include "core/unicode_text.h"

namespace velmor::repl {

namespace {
constexpr std::string_view kReplacement = "\xef\xbf\xbd";
}

char32_t code_point_at(std::string_view text, size_t i, size_t* length) {
  char32_t cp;
  *length = unicode::decode_utf8(text, i, cp);
  return cp;
}

size_t previous_boundary(std::string_view text, size_t i) {
  // Steps back over at most three continuation bytes, then checks that the character found ends
  // exactly at i. For a two-byte character and i = 2 the result is 0; for "a" followed by a stray
  // continuation byte, "a" ends at 1, so the result is 1 and the stray byte counts alone.
  size_t j = i - 1;
  while (j > 0 && i - j < 4 && (static_cast<unsigned char>(text[j]) & 0xC0) == 0x80) --j;
  size_t length = 0;
  code_point_at(text, j, &length);
  return j + length == i ? j : i - 1;
}

int char_width(char32_t cp) {
  const int w = utf8proc_charwidth(static_cast<utf8proc_int32_t>(cp));
  // A negative width would become a huge number in the callers' casts to size_t.
  return w < 0 ? 0 : w;
}

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    size_t length = 0;
    width += static_cast<size_t>(char_width(code_point_at(text, i, &length)));
    i += length;
  }
  return width;
}

bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  // Combining marks fall under the default and are not word characters.
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(cp))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO:
      return true;
    default:
      return false;
  }
}

void append_cut(std::string& out, std::string_view text, size_t& budget) {
  for (size_t i = 0; i < text.size() && budget > 0;) {
    size_t length = 0;
    const char32_t cp = code_point_at(text, i, &length);
    // A U+FFFD really present in the text is three bytes long, so length 1 marks a byte that
    // failed to decode.
    const bool invalid = cp == 0xFFFD && length == 1;
    if (cp == U'\t') {
      // The column is not known here; four spaces, as a pasted tab is.
      for (int k = 0; k < 4 && budget > 0; ++k, --budget) out += ' ';
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0)) {
      // Dropped: drawn as they are, control characters would drive the terminal.
    } else {
      const size_t w = static_cast<size_t>(char_width(cp));
      // A wide character is not split: with a budget of 1 and a width of 2 the text stops here and
      // the budget stays 1.
      if (w > budget) break;
      budget -= w;
      if (invalid) {
        out += kReplacement;
      } else {
        out.append(text.substr(i, length));
      }
    }
    i += length;
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  // Only a first guess, as each invalid byte grows to three.
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t length = 0;
    const char32_t cp = code_point_at(bytes, i, &length);
    if (cp == 0xFFFD && length == 1) {
      out += kReplacement;
    } else {
      out.append(bytes.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace velmor::repl
