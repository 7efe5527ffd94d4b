// The driver's position rules that no source text reaches through lint_code alone: character
// positions of byte offsets, the reading of a syntax-error report's position, and E400 for a
// failure without a position marker.
#include <gtest/gtest.h>

#include "tools/linter/lint_driver.h"

namespace velmor::lint {
namespace {

// Checks how the driver arrives at a one-based line and column from three kinds of input: a byte
// offset, the wording of a syntax report and the marker in a failure text. Columns count
// characters while offsets count bytes, so the two drift apart after a character such as é. Where
// a position is missing or unusable, the result falls back to 1.
TEST(LintCharPositions, CountCharactersAndLineFeeds) {
  const std::string_view text = "s = '\xc3\xa9'; x\nab\n";  // "s = 'é'; x", "ab"
  const CharPositions positions(text);
  struct Case {
    std::uint64_t offset, line, column;
  } cases[] = {
      {0, 1, 1}, {5, 1, 6}, {6, 1, 7}, {7, 1, 7}, {8, 1, 8}, {11, 1, 11}, {12, 2, 1}, {14, 2, 3}, {15, 3, 1},
      {999, 3, 1},
  };
  // é fills bytes 5 and 6, so offset 6 inside it and offset 7 behind it both give column 7. Offset
  // 999 is cut back to the end of the text.
  for (const Case& c : cases) {
    const CharPosition p = positions.at(c.offset);
    EXPECT_EQ(p.line, c.line) << c.offset;
    EXPECT_EQ(p.column, c.column) << c.offset;
  }
  const CharPosition empty = CharPositions("").at(5);
  EXPECT_EQ(empty.line, 1u);
  EXPECT_EQ(empty.column, 1u);
}

TEST(LintSyntaxReport, PositionIsReadFromTheText) {
  using P = std::pair<std::uint64_t, std::uint64_t>;
  EXPECT_EQ(syntax_report_position("Syntax error at line 4, column 5"), P(4, 5));
  EXPECT_EQ(syntax_report_position("Unexpected token 'x' at line 2, column 7. Did you mean 'x'?"), P(2, 7));
  // A later number in the trailing text costs the column, which falls back to 1.
  EXPECT_EQ(syntax_report_position("Unexpected token 'x' at line 2, column 7. See item 3"), P(2, 1));
  EXPECT_EQ(syntax_report_position("Syntax error at line 4"), P(1, 1));
  EXPECT_EQ(syntax_report_position("Syntax error"), P(1, 1));
  EXPECT_EQ(syntax_report_position("Syntax error at line +3, column x"), P(3, 1));
  // The line number overflows and becomes 1, while the column is still read.
  EXPECT_EQ(syntax_report_position("Syntax error at line 99999999999999999999, column 2"), P(1, 2));
}

TEST(LintTransformFailure, MarkerPositionOrTheFirstCharacter) {
  const Diagnostic marked = transform_failure_diagnostic("@at:10 Compilation error: SyntaxError: 'return' outside function",
                                                         "s = '\xc3\xa9'; return 1");
  EXPECT_EQ(marked.code, "E400");
  EXPECT_EQ(marked.message, "'return' outside function");
  EXPECT_EQ(marked.line, 1u);
  // The marker is a byte offset: byte 10 is the tenth character because é takes two bytes.
  EXPECT_EQ(marked.column, 10u);
  EXPECT_EQ(marked.source_line, std::optional<std::string>("s = '\xc3\xa9'; return 1"));
  EXPECT_FALSE(marked.end_line.has_value());
  const Diagnostic unmarked = transform_failure_diagnostic("something failed", "a\nb\n");
  EXPECT_EQ(unmarked.message, "something failed");
  EXPECT_EQ(unmarked.line, 1u);
  EXPECT_EQ(unmarked.column, 1u);
  EXPECT_EQ(unmarked.source_line, std::optional<std::string>("a"));
  const Diagnostic empty = transform_failure_diagnostic("@at:3 x", "");
  EXPECT_EQ(empty.line, 1u);
  EXPECT_EQ(empty.column, 1u);
  EXPECT_FALSE(empty.source_line.has_value());
}

}  // namespace
}  // namespace velmor::lint
