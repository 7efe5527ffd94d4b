#include "tools/indentation/next_line_indent.h"

#include <algorithm>
#include <cstddef>

namespace velmor::indentation {

namespace indent_detail {

// Where a triple-quoted string opened at `at` (its first quote) lets the scan go on, or
// `text.size()` when it runs to the end of the text.
size_t after_triple_quoted(std::string_view text, size_t at) {
  const char q = text[at];
  size_t j = at + 3;
  const size_t n = text.size();
  while (j + 2 < n) {
    if (text[j] == '\\') {
      j += 2;
    } else if (text[j] == q && text[j + 1] == q && text[j + 2] == q) {
      j += 3;
      break;
    } else {
      ++j;
    }
  }
  const bool closed = j >= 3 && j <= n && text[j - 1] == q && text[j - 2] == q && text[j - 3] == q;
  return j + 2 < n || closed ? j : n;
}

// Where the scan goes on after a one-line string opened at `at`, or `text.size()`.
size_t after_one_line_string(std::string_view text, size_t at) {
  const char q = text[at];
  size_t j = at + 1;
  while (j < text.size()) {
    if (text[j] == '\\') {
      j += 2;
    } else if (text[j] == q) {
      return j + 1;
    } else {
      ++j;
    }
  }
  return text.size();
}

}  // namespace indent_detail

using namespace indent_detail;

uint64_t next_line_indent(std::string_view text, uint64_t indent_size) {
  int64_t braces = 0;
  int64_t brackets = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const bool triple = i + 2 < text.size() && text[i + 1] == c && text[i + 2] == c;
      i = triple ? after_triple_quoted(text, i) : after_one_line_string(text, i);
      continue;
    }
    if (c == '#') {
      const size_t newline = text.find('\n', i);
      if (newline == std::string_view::npos) break;
      i = newline;
      continue;
    }
    if (c == '(' || c == '[') ++brackets;
    else if (c == ')' || c == ']') --brackets;
    else if (c == '{') ++braces;
    else if (c == '}') --braces;
    ++i;
  }
  const auto open = static_cast<uint64_t>(std::max<int64_t>(0, braces) + std::max<int64_t>(0, brackets));
  return indent_size * open;
}

}  // namespace velmor::indentation
