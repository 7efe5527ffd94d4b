// Texts of the call, return, handler and function-creation instructions.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

// The placeholders take the argument count first, then the stack size. A call needs one value more
// than its arguments, for the callee word below them: 2 arguments on a stack of 2 values is
// already too short.
inline constexpr std::string_view kCallStackShort = "call with {} arguments on an operand stack of {} values";
// Matches the wording Python itself uses for its RecursionError.
inline constexpr std::string_view kCallDepthExceeded = "maximum recursion depth exceeded";
inline constexpr std::string_view kKwNamesNotTuple = "expected tuple for kw_names";
inline constexpr std::string_view kContextRequired = "Function requires context but VM has no context available";
inline constexpr std::string_view kNoActiveException = "no active exception to re-raise";
inline constexpr std::string_view kExpectedCodeObject = "Expected CodeObject: {}";
inline constexpr std::string_view kCodeHolderField = "vm_code";
inline constexpr std::string_view kPassContextField = "pass_context";
// Start slot first, then the number of local names.
inline constexpr std::string_view kBlockStartBeyondLocals = "PushBlock start slot {} beyond the {} local names";
inline constexpr std::string_view kConstantIndexBeyond = "CheckExcMatch constant {} beyond the {} constants";

}  // namespace velmor::vm::msg
