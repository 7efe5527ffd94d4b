// The escape decoders and the radix conversion on their own: cases the grammar never lets reach
// them through source text (unknown escapes, damaged \x escapes, invalid digits).
#include <gtest/gtest.h>

#include "core/ir/ir_debug_text.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"
#include "transform_fixture.h"

namespace velmor::parser {
namespace {

TEST(LiteralDecoding, StringEscapes) {
  struct Row {
    std::string_view body;
    std::string_view text;
  };
  const Row rows[] = {
      {"a\\q", "a\\q"},         // unknown escape: both characters stay
      {"a\\nb", "a\nb"},        // \n, \r, \t, quotes and backslash are decoded
      {"\\r\\t\\\"\\'\\\\", "\r\t\"'\\"},
      {"end\\", "end\\"},       // a final lone backslash stays
      {"\\x41\\u00e9\\0", "\\x41\\u00e9\\0"},  // hex, unicode and NUL escapes stay as written
      {"\\é", "\\é"},           // a backslash before a multi-byte character keeps both
  };
  for (const Row& row : rows) EXPECT_EQ(unescape_string(row.body), row.text) << row.body;
}

TEST(LiteralDecoding, ByteEscapes) {
  struct Row {
    std::string_view body;
    ir::ByteSeq bytes;
  };
  const Row rows[] = {
      {"", {}},
      {"\\x41", {0x41}},
      {"\\x+f", {0x0F}},                       // the unsigned reader takes a leading '+'
      {"\\xZZ", {'\\', 'x', 'Z', 'Z'}},        // not hex: the four characters stay
      {"\\x4", {'\\', 'x', '4'}},              // one character after x: kept as written
      {"\\n\\r\\t\\0\\\"\\'\\\\", {0x0A, 0x0D, 0x09, 0x00, 0x22, 0x27, 0x5C}},
      {"\\q", {'\\', 'q'}},
      {"é", {0xC3, 0xA9}},
      {"\\xé1", {'\\', 'x', 0xC3, 0xA9, '1'}},  // characters, not bytes, after the x
      {"end\\", {'e', 'n', 'd', '\\'}},
  };
  for (const Row& row : rows) EXPECT_EQ(unescape_bytes(row.body), row.bytes) << row.body;
}

TEST(LiteralDecoding, RadixDigitsToDecimal) {
  EXPECT_EQ(digits_to_decimal("FFFFFFFFFFFFFFFF", 16), "18446744073709551615");
  EXPECT_EQ(digits_to_decimal("ffffffffffffffffff", 16), "4722366482869645213695");
  EXPECT_EQ(digits_to_decimal("1" + std::string(64, '0'), 2), "18446744073709551616");
  EXPECT_EQ(digits_to_decimal("0000", 8), "0");
  EXPECT_EQ(digits_to_decimal("18", 8), std::nullopt);
  EXPECT_EQ(digits_to_decimal("fg", 16), std::nullopt);
  EXPECT_EQ(digits_to_decimal("-1", 16), std::nullopt);
}

TEST(LiteralDecoding, OperatorMethodNames) {
  EXPECT_EQ(operator_method_name("+", 2), "op_add");
  EXPECT_EQ(operator_method_name("-", 1), "op_neg");
  EXPECT_EQ(operator_method_name("not   in", 2), "op_not_in");
  EXPECT_EQ(operator_method_name("~", 2), std::nullopt);
  EXPECT_EQ(operator_method_name("==", 1), std::nullopt);
  EXPECT_EQ(operator_method_name("+", 3), std::nullopt);
}

// Rules without a handler: no named child gives None, several give a Tuple of their IRs.
TEST(TransformFallback, NoneAndTupleForUnhandledRules) {
  testing::ParsedSource parsed{"f(1, 2) < b"};
  TSNode comparison = named_children(named_children(parsed.root())[0])[0];
  ASSERT_EQ(kind_of(comparison), "comparison");
  NodeVec parts = named_children(comparison);
  TSNode call = parts[0];
  TSNode comp_op = parts[1];
  ASSERT_EQ(kind_of(comp_op), "comp_op");
  TransformResult none = transform_node(comp_op, parsed.source());
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(ir::ir_debug_text(*none), "None");

  TSNode args = named_children(named_children(call)[1])[0];
  ASSERT_EQ(kind_of(args), "args");
  TransformResult tuple = transform_node(args, parsed.source());
  ASSERT_TRUE(tuple.has_value());
  EXPECT_EQ(ir::ir_debug_text(*tuple), "Tuple([Int(1), Int(2)])");
}

}  // namespace
}  // namespace velmor::parser
