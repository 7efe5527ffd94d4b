// Texts of struct construction and method calls in the VM, each written once.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

// Supplies compile-time message templates whose {} slots are filled by position, so the order and
// number of slots is a contract with whoever formats them; the views point at string literals,
// which live as long as the program.
inline constexpr std::string_view kAbstractInstantiation = "cannot instantiate abstract struct '{}' (unimplemented: {})";
inline constexpr std::string_view kMissingArguments = "{}() missing {} required argument(s)";
// The accepted count comes before the given one: 2 then 3 reads "takes 2 argument(s) but 3 were
// given".
inline constexpr std::string_view kTooManyArguments = "{}() takes {} argument(s) but {} were given";
inline constexpr std::string_view kUnexpectedKeywordArgument = "{}() got an unexpected keyword argument '{}'";
inline constexpr std::string_view kMultipleValuesForArgument = "{}() got multiple values for argument '{}'";
inline constexpr std::string_view kKeywordsMustBeStrings = "{}() keywords must be strings";
inline constexpr std::string_view kMissingRequiredArgument = "{}() missing required argument: '{}'";
inline constexpr std::string_view kInvalidInstanceIndex = "invalid struct instance index {}";
inline constexpr std::string_view kTypeNotInRegistry =
    "struct type #{} is not in this registry (a type declared inside an ND callback does not outlive the callback)";
inline constexpr std::string_view kSuperHasNoMethod = "super has no method '{}'";
// The receiver lies under the arguments, so 2 arguments need 3 values.
inline constexpr std::string_view kMethodStackShort = "CallMethod with {} arguments on an operand stack of {} values";
// A bare name with no slots, unlike the templates above.
inline constexpr std::string_view kInitMethod = "init";

}  // namespace velmor::vm::msg
