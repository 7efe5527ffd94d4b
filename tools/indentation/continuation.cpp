/*
 * Scans bracket counts, line endings and last words to tell whether input is complete, and
 * rewrites text whose lines belong together. The trimming helpers return views into their
 * argument, so the text must outlive them. Joining runs in two passes: trailing operators and
 * commas first pull later lines in, then lines that start a chain are appended to the result of
 * that pass.
 */
#include "tools/indentation/continuation.h"

#include <cstdint>
#include <vector>

#include "core/config/text_rules.h"
#include "core/grammar_info.h"

namespace velmor::indentation {

namespace continuation_detail {

std::string_view trim_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Step back over UTF-8 continuation bytes, so that a multi-byte character is decoded whole
    // from its first byte.
    size_t back = end - 1;
    while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    size_t length;
    if (!config::is_white_space(config::decode_at(text, back, &length))) break;
    end = back;
  }
  return text.substr(0, end);
}

std::string_view trim_start(std::string_view text) {
  size_t start = 0;
  while (start < text.size()) {
    size_t length;
    if (!config::is_white_space(config::decode_at(text, start, &length))) break;
    start += length;
  }
  return text.substr(start);
}

bool ends_with_operator(std::string_view text) {
  // One matching suffix is enough, so the order of the set does not matter.
  for (const std::string& op : grammar::ensure_grammar_info().operators) {
    if (text.ends_with(op)) return true;
  }
  return false;
}

// The last white-space-separated word of a text without trailing white space.
std::string_view last_word(std::string_view text) {
  size_t start = text.size();
  while (start > 0) {
    size_t back = start - 1;
    while (back > 0 && (static_cast<unsigned char>(text[back]) & 0xC0) == 0x80) --back;
    size_t length;
    if (config::is_white_space(config::decode_at(text, back, &length))) break;
    start = back;
  }
  return text.substr(start);
}

// The lines of a text: split at each newline, a carriage return before it dropped, no empty
// last line after a final newline.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n" gives "a" and "b"; empty text gives no lines at all.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t newline = text.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, newline - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    start = newline + 1;
  }
  return lines;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ".name", ".(" or ".[" after leading white space: a method chain continuing the line before.
bool continues_chain(std::string_view line) {
  std::string_view t = trim_start(line);
  // The size test guards t[1]. A line such as ".5" is not a chain, since a digit is not accepted
  // after the dot.
  if (t.size() < 2 || t[0] != '.') return false;
  const char second = t[1];
  return second == '(' || second == '[' || second == '_' || is_ascii_letter(second);
}

}  // namespace continuation_detail

using namespace continuation_detail;

bool ends_with_continuation(std::string_view line) {
  std::string_view t = trim_end(line);
  if (!t.empty() && t.back() == ',') return true;
  return ends_with_operator(t);
}

bool should_continue_multiline(std::string_view text) {
  // Signed, because surplus closers take a count below zero. Kinds never offset each other: "(]"
  // leaves parens at 1 and still continues.
  int64_t braces = 0, parens = 0, squares = 0;
  for (char c : text) {
    switch (c) {
      case '{': ++braces; break;
      case '}': --braces; break;
      case '(': ++parens; break;
      case ')': --parens; break;
      case '[': ++squares; break;
      case ']': --squares; break;
      default: break;
    }
  }
  if (braces > 0 || parens > 0 || squares > 0) return true;
  // last_word needs this trim: with white space at the end it would return an empty word.
  std::string_view t = trim_end(text);
  if (ends_with_continuation(t)) return true;
  std::string_view word = last_word(t);
  return !word.empty() && grammar::ensure_grammar_info().block_keywords.contains(word);
}

std::string preprocess_multiline(std::string_view code) {
  const std::vector<std::string_view> lines = split_lines(code);
  // A lone line keeps its line ending, whereas joined text loses carriage returns and the final
  // newline. Empty text has zero lines and falls through to an empty result.
  if (lines.size() == 1) return std::string(code);

  std::vector<std::string> joined;
  joined.reserve(lines.size());
  for (size_t i = 0; i < lines.size();) {
    if (!ends_with_continuation(lines[i])) {
      joined.emplace_back(lines[i++]);
      continue;
    }
    // The first line keeps its indentation and later ones lose theirs: "a +\n  b,\nc" becomes "a +
    // b, c". A blank line ends the group.
    std::string group(trim_end(lines[i++]));
    while (i < lines.size()) {
      std::string_view part = trim_start(lines[i++]);
      group += ' ';
      group += part;
      std::string_view trimmed = trim_end(part);
      const bool goes_on = (!trimmed.empty() && trimmed.back() == ',') || ends_with_operator(trimmed);
      if (!goes_on) break;
    }
    joined.push_back(std::move(group));
  }

  std::vector<std::string> out;
  out.reserve(joined.size());
  // Successive chain lines all land on the same entry: "x\n  .a()\n  .b()" becomes "x.a().b()". A
  // chain line with nothing before it stays as it is.
  for (std::string& line : joined) {
    if (!out.empty() && continues_chain(line)) {
      std::string& previous = out.back();
      // The trimmed view is a prefix of the string, so its size is the length to keep.
      previous.resize(trim_end(previous).size());
      previous += trim_start(line);
      continue;
    }
    out.push_back(std::move(line));
  }

  std::string result;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) result += '\n';
    result += out[i];
  }
  return result;
}

}  // namespace velmor::indentation
