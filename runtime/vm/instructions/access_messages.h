// Texts of the attribute, item, membership and type-of instructions and of the run-time type
// checks, each written once.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

// Attribute access on struct instances and user type objects.
inline constexpr std::string_view kStructTypeNotInRegistry =
    "struct type #{} is not in this registry (a type declared inside an ND callback does not outlive the callback)";
// Takes the enum's name and then the variant's; swapped arguments would still format, so the order
// at the call matters.
inline constexpr std::string_view kEnumHasNoVariant = "enum '{}' has no variant '{}'";
// A dict or set finds a key by its hash, so a change to a hashed instance could make the entry
// unreachable.
inline constexpr std::string_view kMutateHashed = "cannot mutate '{}' after it has been hashed (used as dict/set key)";
inline constexpr std::string_view kMutateCaptured =
    "cannot mutate '{}' inside a parallel ND callback: the captured scope is read-only";
// Four arguments in this order: field, owning type, expected type, actual type.
inline constexpr std::string_view kFieldExpects = "field '{}' of '{}' expects '{}' but got '{}'";

// Typed parameters.
inline constexpr std::string_view kTypedParameterExpects = "typed parameter expects '{}' but got '{}'";
// The same wording as Python's own OverflowError for this conversion.
inline constexpr std::string_view kIntTooLargeForFloat = "int too large to convert to float";
// The only argument is the expected type; the text does not tell which element failed. The key,
// value and payload texts below work the same way.
inline constexpr std::string_view kWrongElement = "typed parameter expects '{}' but an element has the wrong type";
inline constexpr std::string_view kWrongKey = "typed parameter expects '{}' but a key has the wrong type";
inline constexpr std::string_view kWrongValue = "typed parameter expects '{}' but a value has the wrong type";
// The second argument is a number, as in: expects 'tuple[int, str]' but got a tuple of length 3.
inline constexpr std::string_view kWrongTupleLength = "typed parameter expects '{}' but got a tuple of length {}";
inline constexpr std::string_view kWrongPayloadField =
    "typed parameter expects '{}' but a payload field has the wrong type";
// The expected count comes first, then what the function needs: a callable taking 2 argument(s),
// but the function requires 1.
inline constexpr std::string_view kCallableFunctionArity =
    "typed parameter expects a callable taking {} argument(s) but the function requires {}";
inline constexpr std::string_view kCallableConstructorArity =
    "typed parameter expects a callable taking {} argument(s) but the constructor requires {}";
// Has one count only, because a value that cannot be called has no arity to report.
inline constexpr std::string_view kNotCallable =
    "typed parameter expects a callable taking {} argument(s) but got a non-callable value";
// Has no placeholder, so it can be used without formatting.
inline constexpr std::string_view kInvalidFunctionIndexBare = "invalid function index";

// Coarse value names of the builtin-kind check, and the fallbacks of the type names.
inline constexpr std::string_view kCoarseInt = "int";
inline constexpr std::string_view kCoarseBool = "bool";
// The coarse names use Python's spelling, None and str, where the TypeOf names below say nil and
// string.
inline constexpr std::string_view kCoarseNone = "None";
inline constexpr std::string_view kCoarseFloat = "float";
inline constexpr std::string_view kCoarseStr = "str";
inline constexpr std::string_view kCoarseValue = "value";
inline constexpr std::string_view kObjectTypeName = "object";

// TypeOf.
inline constexpr std::string_view kTypeOfInt = "int";
// Kept apart from the coarse names even where the text is equal, so that one set can change
// without the other.
inline constexpr std::string_view kTypeOfBool = "bool";
inline constexpr std::string_view kTypeOfFloat = "float";
inline constexpr std::string_view kTypeOfNil = "nil";
inline constexpr std::string_view kTypeOfSymbol = "symbol";
inline constexpr std::string_view kTypeOfFunction = "function";
inline constexpr std::string_view kTypeOfObject = "object";
inline constexpr std::string_view kTypeOfString = "string";
inline constexpr std::string_view kTypeOfList = "list";
inline constexpr std::string_view kTypeOfTuple = "tuple";
inline constexpr std::string_view kTypeOfDict = "dict";
inline constexpr std::string_view kTypeOfSet = "set";

// The user-type classes recognised by name before their own modules describe them.
inline constexpr std::string_view kUnionTypeClass = "VelmorUnionType";

}  // namespace velmor::vm::msg
