// Texts of the syntax-error report. The location phrase stands in every message; the linter
// finds the position again by its two literal pieces ("at line ", ", column ").
#pragma once

#include <string_view>

namespace velmor::tools::msg {

inline constexpr std::string_view kLocation = "at line {}, column {}";
inline constexpr std::string_view kSyntaxError = "Syntax error {}";
inline constexpr std::string_view kUnexpectedToken = "Unexpected token '{}' {}";
inline constexpr std::string_view kWithHint = "{}. {}";
inline constexpr std::string_view kExpected = "Expected {} {}";

// Hints for words from other languages.
inline constexpr std::string_view kFunctionHint = "Velmor uses `(args) => { }` for function definitions";
inline constexpr std::string_view kBindingHint =
    "Velmor uses `name = value` for variable binding (no `{}` keyword)";
inline constexpr std::string_view kReplacementHint = "Did you mean '{}'?";

}  // namespace velmor::tools::msg
