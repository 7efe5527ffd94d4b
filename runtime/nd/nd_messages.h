// The reasons process-mode ND gives when a batch runs in threads instead, each written once.
#pragma once

#include <string_view>

namespace velmor::nd::msg {

inline constexpr std::string_view kProcessMode = "process (native)";
// Given both for an object that is no VM function and for one without code or IR payload.
inline constexpr std::string_view kNotVelmorFunction = "the function is not a compiled Velmor function";
inline constexpr std::string_view kCaptureNotFrozen = "a variable the function captures cannot be sent to a worker";
// The placeholder takes the zero-based position, so the third element reads "element 2".
inline constexpr std::string_view kElementNotFrozen = "element {} cannot be sent to a worker";
inline constexpr std::string_view kGlobalsBusy = "the program's globals are in use";
inline constexpr std::string_view kShadowedBuiltin = "the global '{}' replaces a builtin and cannot be sent to a worker";
inline constexpr std::string_view kNoStructRegistry = "struct values without a struct registry";
// The first placeholder is the zero-based result position, the second the text of the thaw error.
inline constexpr std::string_view kResultNotThawed = "result {} cannot be taken back: {}";

}  // namespace velmor::nd::msg
