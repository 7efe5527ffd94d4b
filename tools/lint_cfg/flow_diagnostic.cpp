// Source lines for the flow lints' texts.
#include "tools/lint_cfg/flow_diagnostic.h"

namespace velmor::lint_cfg {

// The lines are views into `source`, which must outlive them. For "a\r\nb\n" they are "a" and "b":
// after the second line feed start is 5, the size, and the loop ends.
SourceLines split_source_lines(std::string_view source) {
  SourceLines lines;
  std::size_t start = 0;
  while (start < source.size()) {
    const std::size_t newline = source.find('\n', start);
    if (newline == std::string_view::npos) {
      lines.push_back(source.substr(start));
      break;
    }
    std::size_t end = newline;
    // The check on start keeps a source whose first byte is a line feed from indexing before its
    // beginning.
    if (end > start && source[end - 1] == '\r') --end;
    lines.push_back(source.substr(start, end - start));
    start = newline + 1;
  }
  return lines;
}

std::optional<std::string> source_line_at(const SourceLines& lines, std::uint64_t line) {
  const std::uint64_t index = line == 0 ? 0 : line - 1;
  if (index >= lines.size()) return std::nullopt;
  return std::string(lines[index]);
}

}  // namespace velmor::lint_cfg
