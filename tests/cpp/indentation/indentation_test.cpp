// The input helpers of the REPL: the next line's indent, the continuation test of one line and
// of a whole input, and the joining of continued lines.
#include <gtest/gtest.h>

#include <string>

#include "tools/indentation/continuation.h"
#include "tools/indentation/next_line_indent.h"

namespace velmor::indentation {
namespace {

TEST(NextLineIndent, CountsUnclosedBracketsOutsideStringsAndComments) {
  const struct {
    const char* text;
    uint64_t indent;
  } cases[] = {
      {"f({", 8},
      {"}", 0},                       // a closer alone: clamped at 0
      {"x = \"{\"", 0},
      {"x = 1 # {", 0},
      {"s = \"abc {", 0},             // the scan stops inside the unclosed string
      {"a = [1, (2,", 8},             // ( and [ share one count
      {"if x {\n  y = [\n", 8},
      {"}{{", 4},                     // negative on the way, recovers
      {"t = \"\"\"{\n{\"\"\" {", 4},  // a triple-quoted string is skipped
      {"t = '''{ x", 0},              // unclosed triple quote: the scan stops
      {"s = 'a\\'{' {", 4},           // an escaped quote does not end the string
      {"# {\n{", 4},                  // the comment ends at the newline
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(next_line_indent(c.text, 4), c.indent) << c.text;
  EXPECT_EQ(next_line_indent("{{", 2), 4u);
}

TEST(EndsWithContinuation, CommaOrOperatorAtTheEnd) {
  const struct {
    const char* line;
    bool continues;
  } cases[] = {
      {"x = 1 +   ", true}, {"f(x)", false}, {"a,", true},     {"a = b and", false},
      {"y ==", true},       {"", false},     {"   ", false},    {"x = 1", false},
      {"a =>\t", true},     {"x:", false},   {"a,\u3000", true},  // Unicode space trimmed
  };
  for (const auto& c : cases) EXPECT_EQ(ends_with_continuation(c.line), c.continues) << c.line;
}

TEST(ShouldContinueMultiline, UnclosedDelimitersContinuationsAndBlockWords) {
  const struct {
    const char* text;
    bool continues;
  } cases[] = {
      {"if x {", true},  {"else", true},       {"x = 1", false},    {"", false},
      {"   \n  ", false}, {"s = \"{\"", true}, {"f(1,", true},      {"x +", true},
      {"x and", false},  {"a = [1]", false},   {"} else", true},    {"(]", true},
  };
  for (const auto& c : cases) EXPECT_EQ(should_continue_multiline(c.text), c.continues) << c.text;
}

TEST(PreprocessMultiline, JoinsContinuationsAndMethodChains) {
  const struct {
    const char* code;
    const char* joined;
  } cases[] = {
      {"x = 1 +\n    2", "x = 1 + 2"},
      {"a = [1,\n  2,\n  3]", "a = [1, 2, 3]"},
      {"s\n    .upper()", "s.upper()"},
      {"    .upper()\nx", "    .upper()\nx"},
      {"x = 1\n", "x = 1\n"},
      {"x = 1\ny = 2\n", "x = 1\ny = 2"},
      {"x = 1 +\n\ny = 2", "x = 1 + \ny = 2"},
      {"", ""},
      {"a\r\nb", "a\nb"},
      {"v = t\n  .[0]", "v = t.[0]"},
      {"f(x)\n  ._y", "f(x)._y"},
  };
  for (const auto& c : cases) EXPECT_EQ(preprocess_multiline(c.code), c.joined) << c.code;
}

TEST(PreprocessMultiline, LinearInTheNumberOfLines) {
  std::string code;
  for (int i = 0; i < 200000; ++i) code += "1 +\n";
  code += "1";
  const std::string joined = preprocess_multiline(code);
  EXPECT_EQ(joined.size(), 200000u * 4 + 1);
  EXPECT_EQ(joined.find('\n'), std::string::npos);
}

}  // namespace
}  // namespace velmor::indentation
