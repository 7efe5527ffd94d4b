/*
 * Turns byte offsets into line and column positions and renders source excerpts. Lookups share a
 * lazily built table of line starts, which get_snippet uses to place its range, print the
 * surrounding lines and align the marker row.
 */
#include "tools/sourcemap/source_map.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace velmor::tools {

namespace {

std::size_t decimal_digits(uint64_t n) {
  std::size_t digits = 1;
  while (n >= 10) {
    n /= 10;
    ++digits;
  }
  return digits;
}

uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

}  // namespace

const std::vector<uint64_t>& SourceMap::line_starts() {
  // The table holds at least the 0 entry once built, so emptiness means "not built yet", even for
  // an empty text.
  if (line_starts_.empty()) {
    line_starts_.push_back(0);
    for (std::size_t i = 0; i < source_.size(); ++i)
      if (source_[i] == '\n') line_starts_.push_back(i + 1);
  }
  return line_starts_;
}

std::size_t SourceMap::line_count() { return line_starts().size(); }

std::optional<uint64_t> SourceMap::line_to_offset(uint64_t line) {
  const auto& starts = line_starts();
  if (line == 0 || line > starts.size()) return std::nullopt;
  return starts[line - 1];
}

std::pair<uint64_t, uint64_t> SourceMap::byte_to_line_col(uint64_t offset) {
  const auto& starts = line_starts();
  // Finds the first line starting after the offset, then steps back one. With "ab\ncd" the starts
  // are {0, 3}: offset 2, the newline, gives (1, 3) and offset 3 gives (2, 1).
  auto it = std::upper_bound(starts.begin(), starts.end(), offset);
  std::size_t index = static_cast<std::size_t>(it - starts.begin());
  index = index == 0 ? 0 : index - 1;
  return {index + 1, offset - starts[index] + 1};
}

std::string_view SourceMap::line_text(uint64_t line) {
  const auto& starts = line_starts();
  if (line == 0 || line > starts.size()) return {};
  const uint64_t begin = starts[line - 1];
  // Subtracting 1 drops the newline; the last line has none to drop.
  const uint64_t end = line < starts.size() ? starts[line] - 1 : source_.size();
  return std::string_view(source_).substr(begin, end - begin);
}

std::string SourceMap::get_line(uint64_t line) { return std::string(line_text(line)); }

std::string SourceMap::get_snippet(uint64_t start_byte, uint64_t end_byte, uint64_t context_lines) {
  // Offsets past the end mean the end, and the sums below saturate: a caller's wild numbers
  // give a short snippet, never a marker row as long as the number.
  start_byte = std::min<uint64_t>(start_byte, source_.size());
  end_byte = std::min<uint64_t>(end_byte, source_.size());
  const auto [first_line, first_col] = byte_to_line_col(start_byte);
  const uint64_t last_context_line = saturating_add(first_line, context_lines);
  uint64_t last_line = first_line;
  // An empty range keeps this one-column width, so it still gets a caret.
  uint64_t last_col = first_col + 1;
  if (end_byte > start_byte) std::tie(last_line, last_col) = byte_to_line_col(end_byte);
  const std::size_t width = decimal_digits(last_context_line);
  const uint64_t lines = line_count();

  std::vector<std::string> rows;
  auto render = [&](uint64_t n) { rows.push_back(fmt::format("  {:>{}} | {}", n, width, line_text(n))); };
  // The comparison keeps the unsigned subtraction from wrapping near the top of the text.
  const uint64_t from = context_lines < first_line ? first_line - context_lines : 1;
  for (uint64_t n = from; n < first_line; ++n) render(n);
  render(first_line);

  // A range running onto later lines is marked to one column past the first line's text: "abc"
  // from column 2 gives 3 - 2 + 2 = 3, drawn "^~~".
  const uint64_t span = last_line == first_line ? last_col - first_col
                                                 : line_text(first_line).size() - first_col + 2;
  std::string marker = fmt::format("  {:{}} | {:{}}^", "", width, "", first_col - 1);
  if (span > 1) marker.append(span - 1, '~');
  rows.push_back(std::move(marker));

  for (uint64_t n = first_line + 1; n <= std::min(lines, last_context_line); ++n) render(n);
  return fmt::format("{}", fmt::join(rows, "\n"));
}

}  // namespace velmor::tools
