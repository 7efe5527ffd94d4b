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

// Diagnostics of the scope and type checks. Codes, then the messages by check.
inline constexpr std::string_view kTypeErrorCode = "E300";
inline constexpr std::string_view kMatchInfoCode = "I103";
inline constexpr std::string_view kArgumentMismatch = "argument '{}' of '{}' expects '{}' but got '{}'";
inline constexpr std::string_view kCallableCallArity = "call to '{}' of type '{}' expects {} argument(s) but got {}{}";
inline constexpr std::string_view kKeywordSuffix = " plus keyword(s)";
inline constexpr std::string_view kDeclaredValueMismatch = "Type mismatch: {} declared '{}' but value has type '{}'";
inline constexpr std::string_view kUnionArity = "{}: union '{}' expects {} type argument(s), got {}";
inline constexpr std::string_view kReturnMismatch =
    "Type mismatch: function declared return type '{}' but body produces '{}'";
inline constexpr std::string_view kMatchWithoutWildcard =
    "Match has no wildcard branch; exhaustiveness depends on runtime values";
inline constexpr std::string_view kMatchBoolMissing = "Non-exhaustive match on boolean; missing: {}";
inline constexpr std::string_view kMatchEnumMissing = "Non-exhaustive match on enum '{}'; missing: {}";
inline constexpr std::string_view kMatchEnum = "Non-exhaustive match on enum '{}'";
inline constexpr std::string_view kMatchUnionMissing = "Non-exhaustive match on union '{}'; missing: {}";
inline constexpr std::string_view kMatchUnion = "Non-exhaustive match on union '{}'";

// Labels and names the diagnostics put in their first placeholder.
inline constexpr std::string_view kParameterLabel = "parameter '{}'";
inline constexpr std::string_view kStructFieldLabel = "struct field '{}'";
inline constexpr std::string_view kReturnTypeLabel = "return type";
inline constexpr std::string_view kUnionVariantCallee = "{}.{}";

// How `analyze` reports the first error-level diagnostic: its code, then its message.
inline constexpr std::string_view kDiagnosticFailure = "{}: {}";

}  // namespace velmor::semantic::msg
