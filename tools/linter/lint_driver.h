// The linter's entry: source text and settings in, the sorted list of diagnostics out. Runs the
// syntax check, the style checks against the formatter's output, the semantic checks over the
// syntax tree and the checks of the semantic driver over the IR, then drops what suppression
// comments and disabled codes remove. Never fails, never touches Python; a call shares nothing
// with another.
#pragma once

#include <string_view>
#include <vector>

#include "tools/linter/lint_diagnostic.h"

namespace velmor::lint {

inline constexpr std::uint32_t kMinLanguageVersion = 13;
inline constexpr std::uint32_t kMaxLanguageVersion = 15;

std::vector<Diagnostic> lint_code(std::string_view source, const LintOptions& options);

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
