// Completion candidates for the current input line up to the cursor: REPL commands after a
// leading "/", attribute names after ".", otherwise the user's names, the language's keywords
// and the builtin names. Prefix tests are byte-wise; nothing is sorted beyond the table orders.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::repl {

struct ReplApp;

struct CompletionCandidate {
  std::string text;
  std::string_view kind;  // "command", "method", "variable", "keyword" or "builtin"
  size_t start = 0;       // byte range of the current line that accepting replaces
  size_t end = 0;
  bool operator==(const CompletionCandidate&) const = default;
};

// The 89 builtin names (also subtracted from the user's names after each execution).
extern const std::array<std::string_view, 89> kCompletionBuiltins;

struct WordBeforeCursor {
  size_t start = 0;
  std::string_view text;
};

// The letters, digits and "_" that end at byte `col` of the line.
WordBeforeCursor word_before_cursor(std::string_view line, size_t col);

std::vector<CompletionCandidate> completion_candidates(std::string_view line, size_t col,
                                                       const std::vector<std::string>& completion_names,
                                                       const std::map<std::string, std::vector<std::string>>& member_names);

// Recomputes the popup from the current line and cursor and removes the hint.
void open_completion(ReplApp& app);

}  // namespace velmor::repl
