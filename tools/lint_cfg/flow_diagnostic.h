// The record every flow lint produces, and the source lines its texts are taken from. Plain
// data: the linter driver copies each record into its own diagnostic type.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::lint_cfg {

// The values match the linter's severities.
enum class FlowSeverity : std::uint8_t { Warning = 1, Hint = 3 };

struct FlowDiagnostic {
  std::string code;
  std::string message;
  FlowSeverity severity = FlowSeverity::Warning;
  std::uint64_t line = 0;    // 1-based
  std::uint64_t column = 0;  // 1-based, in bytes
  std::optional<std::string> source_line;
};

using SourceLines = std::vector<std::string_view>;

// Lines split at each line feed; a carriage return before it goes with it, and a final line
// feed starts no empty last line.
SourceLines split_source_lines(std::string_view source);

// The text of 1-based line `line` (0 reads as the first line), absent past the last line.
std::optional<std::string> source_line_at(const SourceLines& lines, std::uint64_t line);

}  // namespace velmor::lint_cfg
