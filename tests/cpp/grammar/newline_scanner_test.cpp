// Which line breaks end a statement: through the parser, and the scanner's own step by step
// decisions through a fake lexer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "grammar/src/tree_sitter/parser.h"
#include "parse_helpers.h"

extern "C" {
void* tree_sitter_velmor_external_scanner_create(void);
unsigned tree_sitter_velmor_external_scanner_serialize(void* payload, char* buffer);
bool tree_sitter_velmor_external_scanner_scan(void* payload, TSLexer* lexer, const bool* valid);
int32_t tree_sitter_velmor_external_scanner_fails_at(const bool* valid, const uint8_t* text,
                                                     uint32_t length);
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

// The parser asks the scanner's byte test before each scan and skips the scans it says fail:
// wherever the test answers, the scan must fail exactly there, whatever the bytes after the
// ones the test was given.
TEST(NewlineScanner, ByteTestAgreesWithTheScan) {
  struct Case {
    std::string input;
    int32_t when_valid;    // the answer over the whole input
    int32_t when_invalid;
  };
  const Case cases[] = {
      {"x", 0, 0},          {"  x", 2, 0},        {" \t =", 3, 0},    {"\v", 0, 0},
      {std::string("  \0x", 4), 2, 0},          {"\n", -1, 0},       {"  \r\n", -1, 0},
      {"   ", -1, 0},       {"", -1, -1},         {" \xc3\xa9", -1, 0}, {"\xc3\xa9", -1, -1},
      {" .b", 1, 0},        {"  else", 2, 0},
  };
  const bool valid[] = {true};
  const bool invalid[] = {false};
  for (const Case& c : cases) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(c.input.data());
    const auto size = static_cast<uint32_t>(c.input.size());
    EXPECT_EQ(tree_sitter_velmor_external_scanner_fails_at(valid, bytes, size), c.when_valid)
        << testing::PrintToString(c.input);
    EXPECT_EQ(tree_sitter_velmor_external_scanner_fails_at(invalid, bytes, size), c.when_invalid)
        << testing::PrintToString(c.input);
    for (const bool* symbols : {valid, invalid}) {
      for (uint32_t length = 0; length <= size; ++length) {
        const int32_t offset = tree_sitter_velmor_external_scanner_fails_at(symbols, bytes, length);
        if (offset < 0) continue;
        EXPECT_LT(uint32_t(offset), length);
        std::u32string text;
        for (char ch : c.input) text.push_back(char32_t(static_cast<unsigned char>(ch)));
        FakeLexer fake(text);
        EXPECT_FALSE(tree_sitter_velmor_external_scanner_scan(nullptr, &fake.lexer, symbols))
            << testing::PrintToString(c.input);
        EXPECT_EQ(fake.position, uint32_t(offset)) << testing::PrintToString(c.input);
      }
    }
  }
}

// Every node's kind and byte range, in document order.
std::string digest(TSTree* tree) {
  std::string out;
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  for (bool more = true; more;) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    out += std::string(ts_node_type(node)) + (ts_node_is_missing(node) ? "!" : "") + "@" +
           std::to_string(ts_node_start_byte(node)) + "-" + std::to_string(ts_node_end_byte(node)) +
           " ";
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
    }
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

// Text handed to the parser a few bytes at a time, so that scans start near chunk ends.
struct ChunkedText {
  std::string text;
  uint32_t chunk;
  static const char* read(void* payload, uint32_t byte, TSPoint, uint32_t* bytes_read) {
    auto* self = static_cast<ChunkedText*>(payload);
    if (byte >= self->text.size()) {
      *bytes_read = 0;
      return "";
    }
    *bytes_read = std::min<uint32_t>(self->chunk, uint32_t(self->text.size()) - byte);
    return self->text.data() + byte;
  }
};

TEST(NewlineScanner, SkippedScansLeaveTheTreesAsTheScansDo) {
  const std::string sources[] = {
      "x = a + b   \ny = f(1,\t2)\nif x {1}  \n  else {2}\nz = p\n  .q  # c\nw",
      "\xef\xbb\xbf  a = 1 \xc3\xa9 b\n\tc = [1 ,\n 2]  \r\n d",
      "f(x) = { x  }  \n\n  g = (  ",
  };
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  auto parse = [&](const std::string& text, uint32_t chunk, bool logged, TSTree* old) {
    int lines = 0;
    ts_parser_set_logger(parser, logged ? TSLogger{&lines, [](void* count, TSLogType, const char*) {
                                             ++*static_cast<int*>(count);
                                           }}
                                        : TSLogger{nullptr, nullptr});
    ChunkedText input{text, chunk};
    return ts_parser_parse(parser, old, TSInput{&input, ChunkedText::read, TSInputEncodingUTF8});
  };
  for (const std::string& source : sources) {
    for (uint32_t chunk : {1u, 3u, 7u, 1000u}) {
      // With a logger the parser runs every scan.
      TSTree* scanned = parse(source, chunk, true, nullptr);
      TSTree* tree = parse(source, chunk, false, nullptr);
      EXPECT_EQ(digest(tree), digest(scanned)) << testing::PrintToString(source) << " " << chunk;
      ts_tree_delete(scanned);
      // How far each token looked ahead decides what a reparse after an edit keeps: turn each
      // byte in turn into a line break (a line break into a blank) and reparse.
      if (chunk != 1000u) {
        ts_tree_delete(tree);
        continue;
      }
      for (uint32_t at = 0; at < source.size(); ++at) {
        std::string edited = source;
        edited[at] = edited[at] == '\n' ? ' ' : '\n';
        TSTree* old = ts_tree_copy(tree);
        TSPoint start{0, 0};
        for (uint32_t i = 0; i < at; ++i) start = source[i] == '\n' ? TSPoint{start.row + 1, 0} : TSPoint{start.row, start.column + 1};
        auto after = [&](char ch) { return ch == '\n' ? TSPoint{start.row + 1, 0} : TSPoint{start.row, start.column + 1}; };
        TSInputEdit edit{at, at + 1, at + 1, start, after(source[at]), after(edited[at])};
        ts_tree_edit(old, &edit);
        TSTree* reparsed = parse(edited, chunk, false, old);
        TSTree* fresh = parse(edited, chunk, true, nullptr);
        EXPECT_EQ(digest(reparsed), digest(fresh)) << testing::PrintToString(edited);
        ts_tree_delete(reparsed);
        ts_tree_delete(fresh);
        ts_tree_delete(old);
      }
      ts_tree_delete(tree);
    }
    // Two included ranges with a gap between them: the lexer's steps stop at the first one's end.
    const auto half = uint32_t(source.size() / 2);
    const TSRange ranges[] = {{{0, 0}, {0, half}, 0, half},
                              {{0, half + 3}, {0, uint32_t(source.size())}, half + 3,
                               uint32_t(source.size())}};
    ASSERT_TRUE(ts_parser_set_included_ranges(parser, ranges, 2));
    for (uint32_t chunk : {3u, 1000u}) {
      TSTree* scanned = parse(source, chunk, true, nullptr);
      TSTree* tree = parse(source, chunk, false, nullptr);
      EXPECT_EQ(digest(tree), digest(scanned)) << testing::PrintToString(source) << " " << chunk;
      ts_tree_delete(scanned);
      ts_tree_delete(tree);
    }
    ts_parser_set_included_ranges(parser, nullptr, 0);
  }
  ts_parser_delete(parser);
}

}  // namespace
}  // namespace velmor::grammar_test
