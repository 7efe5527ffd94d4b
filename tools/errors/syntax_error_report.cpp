// Syntax-error report. The walk is iterative (a tree cursor, not recursion): error input can be
// nested arbitrarily deep and must never exhaust the stack. It stops at the first hit.
#include "tools/errors/syntax_error_report.h"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <vector>

#include "core/grammar_info.h"
#include "tools/errors/syntax_error_messages.h"
#include "tools/suggest/did_you_mean.h"

// Helpers live in a named namespace of their own: the library is built in unity batches, where
// anonymous namespaces of different files meet.
namespace velmor::tools::syntax_report_detail {

// How many characters of the offending text the message quotes.
constexpr size_t kQuotedCharacters = 20;

// Words that people bring from other languages, and what to say about them. A replacement of
// "fn" or "=" selects a sentence of its own; any other is offered as the word to use.
struct ForeignKeyword {
  std::string_view word;
  std::string_view replacement;
};
constexpr ForeignKeyword kForeignKeywordHints[] = {
    {"class", "struct"},  {"switch", "match"},     {"def", "fn"},     {"function", "fn"},
    {"func", "fn"},       {"elif", "elif"},        {"elseif", "elif"},
    {"None", "nil"},      {"null", "nil"},         {"undefined", "nil"}, {"True", "true"},
    {"False", "false"},   {"let", "="},            {"var", "="},      {"const", "="},
};

// Length in bytes of the UTF-8 sequence starting at text[i] and its code point. A byte that
// does not start a well-formed sequence counts as one character on its own.
size_t decode(std::string_view text, size_t i, char32_t& cp) {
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

// The Unicode White_Space property.
bool is_unicode_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

bool is_blank_text(std::string_view text) {
  char32_t cp;
  for (size_t i = 0; i < text.size();) {
    i += decode(text, i, cp);
    if (!is_unicode_space(cp)) return false;
  }
  return true;
}

// The first `count` characters of text.
std::string_view leading_characters(std::string_view text, size_t count) {
  size_t i = 0;
  char32_t cp;
  for (size_t seen = 0; seen < count && i < text.size(); ++seen) i += decode(text, i, cp);
  return text.substr(0, i);
}

// The first run of non-space characters.
std::string_view first_word(std::string_view text) {
  char32_t cp;
  size_t i = 0;
  while (i < text.size()) {
    size_t length = decode(text, i, cp);
    if (!is_unicode_space(cp)) break;
    i += length;
  }
  size_t start = i;
  while (i < text.size()) {
    size_t length = decode(text, i, cp);
    if (is_unicode_space(cp)) break;
    i += length;
  }
  return text.substr(start, i - start);
}

const ForeignKeyword* find_foreign_keyword(std::string_view key) {
  for (const ForeignKeyword& row : kForeignKeywordHints) {
    if (row.word == key) return &row;
  }
  return nullptr;
}

std::string foreign_keyword_hint(const ForeignKeyword& row) {
  if (row.replacement == "fn") return std::string(msg::kFunctionHint);
  if (row.replacement == "=") return fmt::format(msg::kBindingHint, row.word);
  return fmt::format(msg::kReplacementHint, row.replacement);
}

// The hint for an error text that starts with `word`: a sentence for a word of another
// language, else the nearest keyword. The table is looked up by the first word only, so a
// two-word habit such as "else if" is not recognised as such.
std::optional<std::string> hint_for(std::string_view word) {
  if (const ForeignKeyword* row = find_foreign_keyword(word)) return foreign_keyword_hint(*row);

  const auto& keywords = grammar::ensure_grammar_info().keywords;
  std::vector<std::string_view> candidates(keywords.begin(), keywords.end());
  std::vector<std::string> best =
      suggest_similar(word, candidates, kSuggestionCount, kSuggestionThreshold);
  return format_suggestion(best);
}

std::string location_of(TSNode node) {
  TSPoint start = ts_node_start_point(node);
  return fmt::format(msg::kLocation, start.row + 1, start.column + 1);
}

std::string_view node_text(TSNode node, std::string_view source) {
  size_t start = std::min<size_t>(ts_node_start_byte(node), source.size());
  size_t end = std::clamp<size_t>(ts_node_end_byte(node), start, source.size());
  return source.substr(start, end - start);
}

// A statement that starts with a word of another language on the error's line (`function f()
// {}` may fail at `f`) gets that word's hint. The cursor stands on `node` and is walked up:
// asking each node for its parent would start from the root every time, which costs the square
// of the depth in deeply nested input.
std::optional<std::string> statement_hint(TSNode node, TSTreeCursor& cursor,
                                          std::string_view source) {
  while (ts_tree_cursor_goto_parent(&cursor)) {
    TSNode up = ts_tree_cursor_current_node(&cursor);
    if (std::strcmp(ts_node_type(up), "statement") != 0) continue;
    if (ts_node_start_point(up).row != ts_node_start_point(node).row) break;
    if (const ForeignKeyword* row = find_foreign_keyword(first_word(node_text(up, source))))
      return foreign_keyword_hint(*row);
    break;
  }
  return std::nullopt;
}

std::string error_node_report(TSNode node, TSTreeCursor& cursor, std::string_view source) {
  std::string_view text = node_text(node, source);
  std::string location = location_of(node);
  if (is_blank_text(text)) return fmt::format(msg::kSyntaxError, location);
  std::string_view token_text = leading_characters(text, kQuotedCharacters);
  std::string message = fmt::format(msg::kUnexpectedToken, token_text, location);
  std::optional<std::string> hint = statement_hint(node, cursor, source);
  if (!hint) hint = hint_for(first_word(token_text));
  if (hint) {
    return fmt::format(msg::kWithHint, message, *hint);
  }
  return message;
}

std::string missing_node_report(TSNode node) {
  std::string name = ts_node_type(node);
  std::replace(name.begin(), name.end(), '_', ' ');
  return fmt::format(msg::kExpected, name, location_of(node));
}

}  // namespace velmor::tools::syntax_report_detail

namespace velmor::tools {

bool goto_first_syntax_error(TSTreeCursor& cursor) {
  for (;;) {
    TSNode current = ts_tree_cursor_current_node(&cursor);
    if (std::strcmp(ts_node_type(current), "ERROR") == 0 || ts_node_is_missing(current)) return true;
    // A subtree without errors holds neither kind of node: skip it whole.
    if (ts_node_has_error(current) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool advanced = false;
    while (!(advanced = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!advanced) return false;
  }
}

std::optional<std::string> syntax_error_report(TSNode node, std::string_view source) {
  using namespace syntax_report_detail;
  if (ts_node_is_null(node)) return std::nullopt;
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  std::optional<std::string> report;
  if (goto_first_syntax_error(cursor)) {
    TSNode current = ts_tree_cursor_current_node(&cursor);
    report = std::strcmp(ts_node_type(current), "ERROR") == 0 ? error_node_report(current, cursor, source) : missing_node_report(current);
  }
  ts_tree_cursor_delete(&cursor);
  return report;
}

}  // namespace velmor::tools
