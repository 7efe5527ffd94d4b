// The keyword, operator and block-keyword sets derived from the embedded grammar description.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/grammar_info.h"

namespace velmor::grammar {
namespace {

// Copies in iteration order, so comparing with a vector checks the order of the words as well as
// their presence, and a failure prints both lists.
std::vector<std::string> listed(const GrammarInfo::WordSet& set) { return {set.begin(), set.end()}; }

TEST(GrammarInfo, SetsOfTheLanguageInByteOrder) {
  const GrammarInfo& info = ensure_grammar_info();
  // Byte order puts capitals before lower case, so "False", "None" and "True" lead. A keyword
  // added to or removed from the grammar has to be changed here at its sorted place.
  EXPECT_EQ(listed(info.keywords),
            (std::vector<std::string>{
                "False", "None", "True", "abs", "and", "break", "continue", "dict", "elif",
                "else", "enum", "except", "extends", "finally", "for", "if", "implements", "in",
                "is", "list", "match", "not", "op", "or", "pragma", "raise", "return", "set",
                "struct", "trait", "try", "tuple", "union", "while", "with"}));
  EXPECT_EQ(listed(info.operators),
            (std::vector<std::string>{"!", "!=", "%", "&", "*", "**", "+", "-", "->", ".[",
                                      "/", "//", "<", "<<", "<=", "=", "==", "=>", ">", ">=",
                                      ">>", "@", "^", "|", "~", "~>", "~[]", "~~"}));
  // Each of these is also in the keyword list above; words such as "return" or "in" are keywords
  // that open no block.
  EXPECT_EQ(listed(info.block_keywords),
            (std::vector<std::string>{"elif", "else", "enum", "except", "finally", "for", "if",
                                      "match", "struct", "trait", "try", "union", "while",
                                      "with"}));
}

TEST(GrammarInfo, BuiltOnceForTheProcess) {
  // Compares addresses, not contents: two equal but separately built objects would fail.
  EXPECT_EQ(&ensure_grammar_info(), &ensure_grammar_info());
}

TEST(GrammarInfo, UnreadableDescriptionsGiveEmptySets) {
  // The inputs fail at different stages: no text, text that isn't JSON, JSON whose top level is an
  // array, an object without "rules", and an object followed by extra text. Each must come back as
  // empty sets rather than as an exception.
  for (const char* text : {"", "not json", "[1, 2]", "{\"name\": \"velmor\"}", "{} trailing"}) {
    GrammarInfo info = build_grammar_info(text);
    EXPECT_TRUE(info.keywords.empty() && info.operators.empty() && info.block_keywords.empty())
        << text;
  }
}

// Rule "a" puts two layers between the word and its block: PREC_LEFT around the sequence, and
// FIELD around the symbol. Missing either one would lose "go".
TEST(GrammarInfo, BlockKeywordsLookThroughWrappersAndFields) {
  // "go": body through a FIELD under PREC_LEFT; "stop": no body; "xs": first member is no word.
  GrammarInfo info = build_grammar_info(R"({"rules": {
    "a": {"type": "PREC_LEFT", "value": 0, "content": {"type": "SEQ", "members": [
           {"type": "STRING", "value": "go"},
           {"type": "FIELD", "name": "body", "content": {"type": "SYMBOL", "name": "block"}}]}},
    "b": {"type": "SEQ", "members": [{"type": "STRING", "value": "stop"},
                                     {"type": "STRING", "value": "("}]},
    "c": {"type": "SEQ", "members": [{"type": "STRING", "value": "x1"},
                                     {"type": "STRING", "value": "{"}]},
    "d": {"type": "STRING", "value": "a?b"}
  }})");
  // "stop" is followed by "(" rather than a block, and "x1" has a digit, so it isn't taken as a
  // word even with "{" after it.
  EXPECT_EQ(listed(info.block_keywords), (std::vector<std::string>{"go"}));
  // Having no block keeps "stop" out of the block keywords only; it still counts as a keyword.
  EXPECT_EQ(listed(info.keywords), (std::vector<std::string>{"go", "stop"}));
  // Punctuation and anything holding "?" are no operators; a short non-word token is.
  EXPECT_EQ(listed(info.operators), (std::vector<std::string>{"x1"}));
}

}  // namespace
}  // namespace velmor::grammar
