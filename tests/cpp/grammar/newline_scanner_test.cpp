// Which line breaks end a statement: through the parser, and the scanner's own step by step
// decisions through a fake lexer.
#include <gtest/gtest.h>

#include <string>

#include "grammar/src/tree_sitter/parser.h"
#include "parse_helpers.h"

extern "C" {
void* tree_sitter_velmor_external_scanner_create(void);
unsigned tree_sitter_velmor_external_scanner_serialize(void* payload, char* buffer);
bool tree_sitter_velmor_external_scanner_scan(void* payload, TSLexer* lexer, const bool* valid);
}

namespace velmor::grammar_test {
namespace {

// Each pair parses to the same tree: the line break in the first is not a statement end.
struct Joined {
  const char* with_break;
  const char* on_one_line;
};
constexpr Joined kJoined[] = {
    {"a\n.b", "a.b"},
    {"a\n   .b", "a.b"},
    {"if x {1}\nelse {2}", "if x {1} else {2}"},
    {"if x {1}\n\nelse {2}", "if x {1} else {2}"},
    {"if x {1}\r\nelse {2}", "if x {1} else {2}"},
    {"if x {1}\nelif y {2}\nelse {3}", "if x {1} elif y {2} else {3}"},
    {"try {1}\nexcept { _ => {2} }", "try {1} except { _ => {2} }"},
    {"try {1}\nfinally {2}", "try {1} finally {2}"},
    {"f(1,\n2)", "f(1, 2)"},
};

// Each pair parses to the same tree: the line break in the first ends a statement.
struct Separated {
  const char* with_break;
  const char* with_semicolon;
};
constexpr Separated kSeparated[] = {
    {"if x {1}\nelsewhere = 2", "if x {1}; elsewhere = 2"},
    {"if x {1}\nelse_x = 2", "if x {1}; else_x = 2"},
    {"try {1}\nfinally2 = 3", "try {1}; finally2 = 3"},
    {"if x {1}\nElse", "if x {1}; Else"},
    {"x = 1   \ny = 2", "x = 1; y = 2"},
    {"x = 1\ry = 2", "x = 1; y = 2"},
    {"x = 1 # c\ny = 2", "x = 1 # c\n; y = 2"},
};

TEST(NewlineScanner, ContinuationLinesJoinThePreviousLine) {
  for (const Joined& c : kJoined) {
    Tree tree = parse(c.with_break);
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get()))) << c.with_break;
    EXPECT_EQ(outline(tree), outline(parse(c.on_one_line))) << c.with_break;
  }
}

TEST(NewlineScanner, OtherLinesStartANewStatement) {
  for (const Separated& c : kSeparated) {
    Tree tree = parse(c.with_break);
    EXPECT_FALSE(ts_node_has_error(ts_tree_root_node(tree.get()))) << c.with_break;
    EXPECT_EQ(outline(tree), outline(parse(c.with_semicolon))) << c.with_break;
  }
}

TEST(NewlineScanner, TwoBlankLinesBeforeElseEndTheIf) {
  Tree tree = parse("if x {1}\n\n\nelse {2}");
  EXPECT_TRUE(ts_node_has_error(ts_tree_root_node(tree.get())));
}

// A lexer over a fixed text that records where the token was marked to end.
struct FakeLexer {
  TSLexer lexer;  // first member: the scanner sees a TSLexer*
  std::u32string text;
  uint32_t position = 0;
  uint32_t token_end = 0;

  explicit FakeLexer(const std::u32string& input) : text(input) {
    lexer.advance = [](TSLexer* self, bool) {
      auto* fake = reinterpret_cast<FakeLexer*>(self);
      if (fake->position < fake->text.size()) fake->position++;
      fake->sync();
    };
    lexer.mark_end = [](TSLexer* self) {
      auto* fake = reinterpret_cast<FakeLexer*>(self);
      fake->token_end = fake->position;
    };
    lexer.get_column = [](TSLexer*) -> uint32_t { return 0; };
    lexer.is_at_included_range_start = [](const TSLexer*) { return false; };
    lexer.eof = [](const TSLexer* self) {
      auto* fake = reinterpret_cast<const FakeLexer*>(self);
      return fake->position >= fake->text.size();
    };
    lexer.result_symbol = 0xFFFF;
    sync();
  }
  void sync() { lexer.lookahead = position < text.size() ? int32_t(text[position]) : 0; }
};

struct ScanCase {
  std::u32string input;
  bool expected;
  uint32_t token_length;  // where the token ends, when one is produced
};

TEST(NewlineScanner, ScanDecidesByTheNextLine) {
  const ScanCase cases[] = {
      {U"\n", true, 1},         {U"\r\n", true, 2},       {U"\n\n\nx", true, 2},
      {U"\r\r", true, 1},       {U" \t\nx", true, 3},     {U"\n  .b", false, 0},
      {U"\nelse", false, 0},    {U"\n  elif x", false, 0}, {U"\nexcept{", false, 0},
      {U"\nfinally(", false, 0}, {U"\nelsewhere", true, 1}, {U"\nfinally2", true, 1},
      {U"\nfinallyx", true, 1}, {U"\nElse", true, 1},     {U"\nelse_x", true, 1},
      {U"\n}", true, 1},        {U"\n# c", true, 1},      {U"x\n", false, 0},
      {U"\v\n", false, 0},      {U"", false, 0},
  };
  void* payload = tree_sitter_velmor_external_scanner_create();
  const bool valid[] = {true};
  for (const ScanCase& c : cases) {
    FakeLexer fake(c.input);
    bool produced = tree_sitter_velmor_external_scanner_scan(payload, &fake.lexer, valid);
    std::string shown(c.input.begin(), c.input.end());
    EXPECT_EQ(produced, c.expected) << "input: " << testing::PrintToString(shown);
    if (c.expected && produced) {
      EXPECT_EQ(fake.token_end, c.token_length) << "input: " << testing::PrintToString(shown);
      EXPECT_EQ(fake.lexer.result_symbol, 0);
    }
  }
}

TEST(NewlineScanner, NoTokenWhereTheParserTakesNone) {
  FakeLexer fake(U"\nx");
  const bool valid[] = {false};
  EXPECT_FALSE(tree_sitter_velmor_external_scanner_scan(nullptr, &fake.lexer, valid));
  EXPECT_EQ(fake.position, 0u);
}

TEST(NewlineScanner, KeepsNoState) {
  EXPECT_EQ(tree_sitter_velmor_external_scanner_create(), nullptr);
  char buffer[TREE_SITTER_SERIALIZATION_BUFFER_SIZE];
  EXPECT_EQ(tree_sitter_velmor_external_scanner_serialize(nullptr, buffer), 0u);
}

}  // namespace
}  // namespace velmor::grammar_test
