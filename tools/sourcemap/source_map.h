// SourceMap: byte offsets of a source text turned into the 1-based lines and columns people
// read, and the snippet with a caret marker that error reports and the debugger show. Columns
// count bytes. Nothing here fails: out-of-range lines and offsets clamp to the text.
//
// The line table is built on first use and never again (the text does not change).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace velmor::tools {

class SourceMap {
 public:
  SourceMap(std::string source, std::string filename)
      : source_(std::move(source)), filename_(std::move(filename)) {}

  const std::string& source() const { return source_; }
  const std::string& filename() const { return filename_; }

  std::size_t line_count();
  // Start offset of a 1-based line; none for 0 or past the last line.
  std::optional<uint64_t> line_to_offset(uint64_t line);
  // (line, column), both 1-based.
  std::pair<uint64_t, uint64_t> byte_to_line_col(uint64_t offset);
  // The line's text without its newline (invalid UTF-8 kept as bytes); "" out of range.
  std::string get_line(uint64_t line);
  // Lines around the span's first line, "  {n:>w} | {text}", with a marker row under the span.
  std::string get_snippet(uint64_t start_byte, uint64_t end_byte, uint64_t context_lines);

 private:
  const std::vector<uint64_t>& line_starts();
  std::string_view line_text(uint64_t line);

  std::string source_;
  std::string filename_;
  std::vector<uint64_t> line_starts_;
};

}  // namespace velmor::tools
