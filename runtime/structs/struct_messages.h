// Texts of the struct registry, each written once.
#pragma once

#include <string_view>

namespace velmor::structs::msg {

// This text and the two after it go to vm::fatal_error, not into a returned error. A slot that is
// not live raises it only while the registry is unmerged: after a merge, incref_instance_checked
// returns quietly.
inline constexpr std::string_view kDeadHandleOnIncref = "StructRegistry: dead handle on incref";
inline constexpr std::string_view kDeadHandleOnDecref = "StructRegistry: dead handle on decref";
// incref_instance_checked picks this when fetch_add hands back UINT32_MAX, so by then the stored
// count has already wrapped from 4294967295 to 0.
inline constexpr std::string_view kRefcountOverflow = "StructRegistry: instance count overflow";
// Serves the root of a deep copy and the struct fields below it alike, since both begin in the
// same step. The code after that check uses the slot pointer without testing it again.
inline constexpr std::string_view kDeepCopyDeadSource = "deep_copy_instance: dead source handle";
// The source is looked up afresh before each field, so this reports an instance that was live when
// its copy began and no longer is.
inline constexpr std::string_view kDeepCopySourceVanished = "deep_copy_instance: source vanished mid-copy";
inline constexpr std::string_view kRegistryFull = "StructRegistry: no slot index left";

inline constexpr std::string_view kInstanceNotFound = "struct instance #{} not found";
inline constexpr std::string_view kTypeNotFound = "struct type #{} not found";
inline constexpr std::string_view kUnknownBaseStruct = "Unknown base struct '{}'";
// Filled with the struct being defined, not with the ancestors in conflict. struct_mro.h quotes
// this text and the one above, so a new wording has to reach that comment too.
inline constexpr std::string_view kInconsistentMro = "Cannot create a consistent MRO for '{}': C3 linearization failed";
inline constexpr std::string_view kNoAttribute = "'{}' has no attribute '{}'";
inline constexpr std::string_view kNoAttributeWithHint = "'{}' has no attribute '{}'. {}";
// The type name of a slot whose type id the registry does not have (leak-hunt listings).
inline constexpr std::string_view kUnknownTypeName = "<type {}>";

inline constexpr std::string_view kStructProxyDoc = "Python-visible proxy for struct instances returned by to_pyobject.";

// Struct proxies.
inline constexpr std::string_view kProxyNoField = "'{}' has no field '{}'";
inline constexpr std::string_view kProxyNoFieldWithHint = "'{}' has no field '{}'. {}";
inline constexpr std::string_view kAttributeNameNotStr = "attribute name must be string, not '{}'";
inline constexpr std::string_view kCantDeleteAttribute = "can't delete attribute";
// deep_copy_instance marks the copy of a hashed instance as hashed before it fills the fields, and
// set_instance_field does not test that flag: refusing a write is up to its callers.
inline constexpr std::string_view kMutateHashed = "cannot mutate '{}' after it has been hashed (used as dict/set key)";
inline constexpr std::string_view kFieldWriteFailed = "cannot store field '{}' of '{}': the instance is gone";
inline constexpr std::string_view kUnhashableEqWithoutHash = "unhashable type: '{}' (defines op_eq without op_hash)";
inline constexpr std::string_view kUnknownRepr = "?";
inline constexpr std::string_view kBadUnaryOperand = "bad operand type for unary op: '{}'";
inline constexpr std::string_view kMutateInsideNdCallback =
    "cannot mutate '{}' inside a parallel ND callback: the captured scope is read-only";
inline constexpr std::string_view kCantExtractStrToVec = "Can't extract `str` to `Vec`";
inline constexpr std::string_view kNotIterable = "argument of type '{}' is not iterable";

// Struct type objects and super.
inline constexpr const char* kStructTypeDoc = "Callable struct type for AST mode. Replaces `dataclasses.make_dataclass`.";
// The const char* texts are terminated C strings, which a string_view does not promise.
inline constexpr const char* kStructTypeNameDoc = "Expose name as a Python attribute for introspection";
inline constexpr const char* kCallPostInitDoc = "Run the post-constructor on a freshly built proxy, and hand it back.";
inline constexpr const char* kSuperProxyDoc = "The parent methods `super` denotes inside a struct method.";
inline constexpr std::string_view kStructTypeRepr = "<struct '{}'>";
inline constexpr std::string_view kTypeNoAttribute = "<struct '{}'> has no attribute '{}'";
inline constexpr std::string_view kTypeNoAttributeWithHint = "<struct '{}'> has no attribute '{}'. {}";
inline constexpr std::string_view kSuperProxyRepr = "<SuperProxy ({} methods)>";
inline constexpr std::string_view kSuperNoMethod = "super has no method '{}'";
inline constexpr std::string_view kArgumentNotStr = "argument '{}': expected str, got '{}'";
// The second placeholder stands for the whole list of methods, so the names must arrive as one
// argument.
inline constexpr std::string_view kUnresolvedAbstract = "Cannot instantiate '{}': unresolved abstract method(s): {}";
// Order is callee, limit, given: "f", 2 and 3 make "f() takes at most 2 argument(s) (3 given)".
inline constexpr std::string_view kTakesAtMost = "{}() takes at most {} argument(s) ({} given)";
inline constexpr std::string_view kUnexpectedKeyword = "{}() got unexpected keyword argument '{}'";
inline constexpr std::string_view kMultipleValues = "{}() got multiple values for argument '{}'";
inline constexpr std::string_view kMissingRequired = "{}() missing required argument: '{}'";
inline constexpr const char* kInitMethodName = "init";
inline constexpr const char* kPendingSuperAttribute = "_pending_super";
inline constexpr const char* kGlobalsAttribute = "globals";

}  // namespace velmor::structs::msg
