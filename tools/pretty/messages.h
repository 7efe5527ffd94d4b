// Texts of the formatter's entry.
#pragma once

#include <string_view>

namespace velmor::pretty::msg {

// Texts of the errors format_code returns; kIncompatibleLanguage is filled first, with version,
// minimum and maximum in that order, and the result goes into the placeholder of
// kFailedToSetLanguage.
inline constexpr std::string_view kFailedToSetLanguage = "Failed to set language: {}";
inline constexpr std::string_view kIncompatibleLanguage =
    "Incompatible language version {}. Expected minimum {}, maximum {}";
inline constexpr std::string_view kParseFailed = "Parse failed";
inline constexpr std::string_view kSyntaxError = "Syntax error";
inline constexpr std::string_view kIndentOutOfRange = "indent_size must be between 0 and 64, got {}";

}  // namespace velmor::pretty::msg
