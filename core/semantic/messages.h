// Every text of the semantic stage that reaches users, written once. Placeholders are filled
// with fmt; the texts are compared literally by callers and tests, so none may change.
#pragma once

#include <string_view>

namespace velmor::semantic::msg {

// Opcode validation (no position prefix).
inline constexpr std::string_view kUnknownOpcode = "Unknown opcode: {}";

// Pragma validation. Every pragma message is wrapped in kPragmaPosition: the byte offset of the
// pragma statement, one space, then the message.
inline constexpr std::string_view kPragmaPosition = "@pragma:{} {}";
inline constexpr std::string_view kUnknownPragmaDirective = "Unknown pragma directive: '{}'. Known: {}";
inline constexpr std::string_view kPragmaRequiresValue = "Pragma '{}' requires a value";
inline constexpr std::string_view kPragmaRequiresBool = "Pragma '{}' requires True or False";
inline constexpr std::string_view kPragmaRequiresJitValue = "Pragma '{}' requires True, False, or \"all\"";
inline constexpr std::string_view kUnknownNdMode =
    "Unknown ND mode: '{}'. Use ND.sequential, ND.thread, or ND.process";
inline constexpr std::string_view kPragmaRequiresNdMode =
    "Pragma '{}' requires ND.sequential, ND.thread, or ND.process";
inline constexpr std::string_view kOptimizationLevelRange = "Optimization level must be 0-{}, got {}";
inline constexpr std::string_view kPragmaRequiresLevel = "Pragma '{}' requires an integer 0-{}";
inline constexpr std::string_view kPragmaMustBeNonNegative = "Pragma '{}' must be non-negative, got {}";
inline constexpr std::string_view kPragmaRequiresNonNegative = "Pragma '{}' requires a non-negative integer";

// Labels of call arguments checked against a callable's anonymous parameters.
inline constexpr std::string_view kPositionalLabel = "#{}";

}  // namespace velmor::semantic::msg
