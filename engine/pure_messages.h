// Every text of the Python-free value layer that users see, written once. Placeholders are
// filled with fmt.
#pragma once

#include <string_view>

namespace velmor::engine::msg {

// Display texts of PureVmError, by kind.
inline constexpr std::string_view kStackUnderflow = "VarezError: VM stack underflow";
inline constexpr std::string_view kFrameStackOverflow = "VarezError: VM frame stack overflow";
// Has no error name in front, unlike the texts below, which fix theirs and take only the message.
inline constexpr std::string_view kNameNotDefined = "name '{}' is not defined";
inline constexpr std::string_view kAttributeError = "AttributeError: {}";
inline constexpr std::string_view kTypeError = "TypeError: {}";
inline constexpr std::string_view kSyntaxError = "SyntaxError: {}";
inline constexpr std::string_view kValueError = "ValueError: {}";
inline constexpr std::string_view kIndexError = "IndexError: {}";
inline constexpr std::string_view kKeyError = "KeyError: {}";
// Takes the error's name as well: "OSError" and "disk full" give "OSError: disk full".
inline constexpr std::string_view kTypedError = "{}: {}";
inline constexpr std::string_view kKeyboardInterrupt = "KeyboardInterrupt";
// An exit code of 3 gives "exit(3)".
inline constexpr std::string_view kExit = "exit({})";
// Control flow has display texts too, because these signals are kinds of PureVmError like the
// errors above.
inline constexpr std::string_view kReturnSignal = "return signal";
inline constexpr std::string_view kBreakSignal = "break signal";
inline constexpr std::string_view kContinueSignal = "continue signal";
inline constexpr std::string_view kHofSignal = "HOF builtin signal";

// Keys.
inline constexpr std::string_view kUnhashable = "unhashable type: '{}'";
// Starts like kUnhashable and adds the reason, for a type that has its own equality but no
// matching hash.
inline constexpr std::string_view kUnhashableOpEq =
    "unhashable type: '{}' (defines op_eq without op_hash)";

// Fatal states.
inline constexpr std::string_view kAlreadyBorrowed = "already borrowed";
// Chosen by violation() when a writer exists or a read was wanted; kAlreadyBorrowed is left for a
// write that meets readers only.
inline constexpr std::string_view kAlreadyMutablyBorrowed = "already mutably borrowed";
// Printed with fprintf just before abort, as are the two borrow texts, so a fmt placeholder here
// would appear literally.
inline constexpr std::string_view kCountOverflow = "reference count overflow";

}  // namespace velmor::engine::msg
