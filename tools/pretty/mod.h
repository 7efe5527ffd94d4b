// The formatter's one entry: source text and format options in, the formatted text (ending in
// exactly one line feed) or an error message out. Callers are the Python faces (format_code,
// Formatter.format) and the linter's style check. Never raises, never touches Python.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tl/expected.hpp>

namespace velmor::pretty {

struct FormatOptions {
  std::uint32_t indent_size = 4;
  std::uint64_t line_length = 120;
  bool align = true;
};

tl::expected<std::string, std::string> format_code(std::string_view source,
                                                   const FormatOptions& options);

}  // namespace velmor::pretty
