// The record behind the Python class FormatConfig: the formatter's three settings. The tools'
// Python faces read it from a FormatConfig argument (runtime/source_tools).
#pragma once

#include <cstdint>

namespace velmor::config {

struct PyFormatConfig {
  std::uint64_t indent_size = 4;
  std::uint64_t line_length = 120;
  bool align = true;
};

}  // namespace velmor::config
