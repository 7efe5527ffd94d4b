// Derivation of the keyword, operator and block-keyword sets from the grammar description.
// It reads only the embedded text and never reports an error: a description it cannot read
// yields empty sets, so a broken build shows up as missing highlighting rather than a crash.
#include "core/grammar_info.h"

#include <clocale>
#include <cwctype>
#include <locale.h>
#include <nlohmann/json.hpp>
#include <vector>

#include "grammar/grammar_description.h"

namespace velmor::grammar {
// Named rather than anonymous: the library is built in unity batches.
namespace grammar_info_detail {

using Json = nlohmann::json;

// Tokens that are punctuation or quoting rather than operators.
constexpr std::string_view kNotOperators[] = {
    "{", "}", "(", ")", "[", "]", ",", ";", ":", ".", "_", "'", "\"", "'''", "\"\"\"", "#",
};
constexpr size_t kMaxOperatorLength = 3;
constexpr size_t kMinKeywordLength = 2;

// Decodes one code point of valid UTF-8 (the JSON reader has already rejected invalid text).
char32_t next_code_point(std::string_view text, size_t& i) {
  unsigned char c = static_cast<unsigned char>(text[i++]);
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
  char32_t cp = extra == 0 ? c : c & (0x3F >> extra);
  for (; extra > 0 && i < text.size(); --extra) cp = (cp << 6) | (text[i++] & 0x3F);
  return cp;
}

// Alphabetic in the Unicode sense. Grammar tokens are ASCII in practice; other code points go
// to the C library's Unicode classification.
bool is_alphabetic_code_point(char32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
  return utf8 != locale_t{} && iswalpha_l(static_cast<wint_t>(cp), utf8);
}

struct TextShape {
  size_t characters = 0;
  bool alphabetic = true;  // vacuously true for the empty text
};

TextShape shape_of(std::string_view text) {
  TextShape shape;
  for (size_t i = 0; i < text.size();) {
    char32_t cp = next_code_point(text, i);
    shape.characters++;
    if (!is_alphabetic_code_point(cp)) shape.alphabetic = false;
  }
  return shape;
}

bool is_word_token(std::string_view value) {
  TextShape shape = shape_of(value);
  return shape.alphabetic && shape.characters >= kMinKeywordLength;
}

bool is_operator_token(std::string_view value) {
  if (value.empty()) return false;
  TextShape shape = shape_of(value);
  if (shape.alphabetic || shape.characters > kMaxOperatorLength) return false;
  if (value.find('\\') != std::string_view::npos || value.find('?') != std::string_view::npos) {
    return false;
  }
  for (std::string_view excluded : kNotOperators) {
    if (value == excluded) return false;
  }
  return true;
}

bool has_type(const Json& node, std::string_view type) {
  auto it = node.find("type");
  return it != node.end() && it->is_string() && it->get_ref<const std::string&>() == type;
}

const std::string* string_member(const Json& node, const char* name) {
  auto it = node.find(name);
  return it != node.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// A STRING node's value when it is a word token, else null.
const std::string* word_token_value(const Json& node) {
  if (!node.is_object() || !has_type(node, "STRING")) return nullptr;
  const std::string* value = string_member(node, "value");
  return value && is_word_token(*value) ? value : nullptr;
}

// Does this sequence member open a body: the rule `block` or a literal "{" (through fields)?
bool opens_body(const Json* member) {
  while (member->is_object() && has_type(*member, "FIELD")) {
    auto content = member->find("content");
    if (content == member->end()) return false;
    member = &*content;
  }
  if (!member->is_object()) return false;
  if (has_type(*member, "SYMBOL")) {
    const std::string* name = string_member(*member, "name");
    return name && *name == "block";
  }
  if (has_type(*member, "STRING")) {
    const std::string* value = string_member(*member, "value");
    return value && *value == "{";
  }
  return false;
}

// The keyword that starts a construct with a body, when `node` (or the rule under its
// precedence wrapper) is such a sequence.
const std::string* block_keyword_of(const Json& node) {
  const Json* candidate = &node;
  if (has_type(node, "PREC") || has_type(node, "PREC_LEFT") || has_type(node, "PREC_RIGHT") ||
      has_type(node, "PREC_DYNAMIC")) {
    auto content = node.find("content");
    if (content == node.end()) return nullptr;
    candidate = &*content;
  }
  if (!candidate->is_object() || !has_type(*candidate, "SEQ")) return nullptr;
  auto members = candidate->find("members");
  if (members == candidate->end() || !members->is_array() || members->empty()) return nullptr;
  const std::string* first = word_token_value(members->front());
  if (!first) return nullptr;
  for (const Json& member : *members) {
    if (opens_body(&member)) return first;
  }
  return nullptr;
}

void collect(const Json& rules, GrammarInfo& info) {
  // Iterative walk: the description is ours, but a walk that cannot overflow costs nothing.
  // Below a STRING node only the block-keyword test still applies.
  struct Pending {
    const Json* node;
    bool below_string;
  };
  std::vector<Pending> pending{{&rules, false}};
  while (!pending.empty()) {
    auto [node, below_string] = pending.back();
    pending.pop_back();
    if (node->is_array()) {
      for (const Json& element : *node) pending.push_back({&element, below_string});
      continue;
    }
    if (!node->is_object()) continue;

    if (const std::string* keyword = block_keyword_of(*node)) info.block_keywords.insert(*keyword);
    bool is_string_node = has_type(*node, "STRING");
    if (is_string_node && !below_string) {
      if (const std::string* value = string_member(*node, "value")) {
        if (is_word_token(*value)) info.keywords.insert(*value);
        if (is_operator_token(*value)) info.operators.insert(*value);
      }
    }
    for (const auto& member : node->items()) {
      pending.push_back({&member.value(), below_string || is_string_node});
    }
  }
}

}  // namespace grammar_info_detail

GrammarInfo build_grammar_info(std::string_view description) {
  using namespace grammar_info_detail;
  GrammarInfo info;
  Json document = Json::parse(description, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return info;
  auto rules = document.find("rules");
  if (rules == document.end()) return info;
  collect(*rules, info);
  return info;
}

const GrammarInfo& ensure_grammar_info() {
  static const GrammarInfo info = build_grammar_info(grammar_description());
  return info;
}

}  // namespace velmor::grammar
