// The lint result record and the linter's settings, as every check of the linter produces and
// reads them. Plain data: no Python, no tree-sitter; the Python faces copy it in and out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

namespace velmor::lint {

enum class Severity : std::uint8_t { Error = 0, Warning = 1, Info = 2, Hint = 3 };

struct Diagnostic {
  std::optional<std::uint64_t> end_line;
  std::optional<std::uint64_t> end_column;
  std::string code;
  std::string message;
  std::optional<std::string> source_line;
  std::optional<std::string> suggestion;
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // 1-based; bytes or characters, as the producing check says
  Severity severity = Severity::Error;
};

// The values of one LintConfig, disabled codes as a set. A threshold of 0 switches its check off.
struct LintOptions {
  std::unordered_set<std::string> disabled_codes;
  std::uint64_t max_nesting_depth = 5;
  std::uint64_t max_cyclomatic_complexity = 10;
  std::uint64_t max_function_length = 30;
  std::uint64_t max_parameters = 6;
  bool check_syntax = true;
  bool check_style = true;
  bool check_semantic = true;
  bool check_ir = false;
  bool check_names = false;
};

}  // namespace velmor::lint
