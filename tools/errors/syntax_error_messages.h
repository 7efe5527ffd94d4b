// Texts of the syntax-error report. The location phrase stands in every message; the linter
// finds the position again by its two literal pieces ("at line ", ", column ").
#pragma once

namespace velmor::tools::msg {

inline constexpr const char* kLocation = "at line {}, column {}";
inline constexpr const char* kSyntaxError = "Syntax error {}";
inline constexpr const char* kUnexpectedToken = "Unexpected token '{}' {}";
inline constexpr const char* kWithHint = "{}. {}";
inline constexpr const char* kExpected = "Expected {} {}";

// Hints for words from other languages.
inline constexpr const char* kFunctionHint = "Velmor uses `(args) => { }` for function definitions";
inline constexpr const char* kBindingHint =
    "Velmor uses `name = value` for variable binding (no `{}` keyword)";
inline constexpr const char* kReplacementHint = "Did you mean '{}'?";

}  // namespace velmor::tools::msg
