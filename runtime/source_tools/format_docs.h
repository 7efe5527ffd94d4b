// Docstrings and texts of the formatter's Python face.
#pragma once

#include <string_view>

namespace velmor::source_tools::doc {

// Because the settings are copied, changing the FormatConfig afterwards does not affect an
// existing Formatter.
inline constexpr const char* kFormatter =
    "Formatter(config=None)\n--\n\nFormats Velmor source with the settings of a FormatConfig, copied when it is made.";
inline constexpr const char* kFormat = "format($self, source)\n--\n\nReturn the formatted source text.";
// Unlike Formatter, format_code reads its config anew on each call.
inline constexpr const char* kFormatCode =
    "format_code(source, config=None)\n--\n\nReturn the formatted source text (settings from config, or the defaults).";

}  // namespace velmor::source_tools::doc

namespace velmor::source_tools::msg {

// Completes the error text when settings_of meets any other type.
inline constexpr std::string_view kFormatConfigOrNone = "FormatConfig or None";

}  // namespace velmor::source_tools::msg
