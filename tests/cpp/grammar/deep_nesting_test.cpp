// Input nested far deeper than any stack, or with a node of more than 65,535 children: parsing
// and the syntax-error report give a result or an error, never a crash.
#include <gtest/gtest.h>

#include <string>

#include "parse_helpers.h"
#include "tools/errors/syntax_error_report.h"

namespace velmor::grammar_test {
namespace {

constexpr size_t kDepth = 200'000;

std::string repeated(std::string_view piece, size_t count) {
  std::string out;
  out.reserve(piece.size() * count);
  for (size_t i = 0; i < count; ++i) out += piece;
  return out;
}

std::optional<std::string> report_for(const std::string& source) {
  Tree tree = parse(source);
  EXPECT_TRUE(tree);
  if (!tree) return std::nullopt;
  return tools::syntax_error_report(ts_tree_root_node(tree.get()), source);
}

TEST(DeepNesting, BalancedParenthesesParseWithoutError) {
  EXPECT_EQ(report_for(repeated("(", kDepth) + "1" + repeated(")", kDepth)), std::nullopt);
}

TEST(DeepNesting, ErrorAtTheBottomIsFound) {
  auto report = report_for(repeated("(", kDepth) + "1 2" + repeated(")", kDepth));
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->rfind("Unexpected token '", 0), 0u) << *report;
}

// Each leaves one node with more children than a 16-bit count holds.
TEST(DeepNesting, UnfinishedNestingAtTheEndIsReported) {
  for (std::string_view piece : {"(", "-", "1 ** ", "["}) {
    EXPECT_TRUE(report_for(repeated(piece, kDepth)).has_value()) << piece;
  }
}

TEST(DeepNesting, ManyCommentsInOneConstructParse) {
  EXPECT_EQ(report_for("(1\n" + repeated("# note\n", 70'000) + ")"), std::nullopt);
}

}  // namespace
}  // namespace velmor::grammar_test
