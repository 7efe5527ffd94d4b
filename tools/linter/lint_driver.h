// The linter's entry: source text and settings in, the sorted list of diagnostics out. Runs the
// syntax check, the style checks against the formatter's output, the semantic checks over the
// syntax tree and the checks of the semantic driver over the IR, then drops what suppression
// comments and disabled codes remove. Never fails, never touches Python; a call shares nothing
// with another.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/linter/lint_diagnostic.h"

namespace velmor::lint {

inline constexpr std::uint32_t kMinLanguageVersion = 13;
inline constexpr std::uint32_t kMaxLanguageVersion = 15;

std::vector<Diagnostic> lint_code(std::string_view source, const LintOptions& options);

// The line and column written into a syntax-error report ("at line L, column C"): the column's
// trailing non-digits dropped, 1 for a part that does not read as a number, 1:1 without both.
std::pair<std::uint64_t, std::uint64_t> syntax_report_position(std::string_view report);

// E400 for a transform or semantic-driver failure: the message without its position marker and
// prefix, at the character position of the marker, or 1:1 without one or for an empty source.
Diagnostic transform_failure_diagnostic(std::string_view failure, std::string_view source);

// 1-based line and column of a byte offset, the column counted in characters; an offset inside
// a character counts that character, one past the end gives the place after the last character.
struct CharPosition {
  std::uint64_t line = 1;
  std::uint64_t column = 1;
};
class CharPositions {
 public:
  explicit CharPositions(std::string_view source);
  CharPosition at(std::uint64_t offset) const;

 private:
  std::string_view source_;
  std::vector<std::size_t> line_starts_;
};

}  // namespace velmor::lint
