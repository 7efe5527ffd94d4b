// Texts of the broadcast operations, the typed fast paths and the ND host operations, each
// written once.
#pragma once

#include <string_view>

namespace velmor::host::msg {

// Raised as a RuntimeError by broadcast_map and broadcast_binary at kBroadcastNestingLimit.
inline constexpr const char* kBroadcastNesting = "maximum broadcast nesting depth exceeded";
// Raised by broadcast_nd_map, which counts on the same per-thread counter as broadcast_map, so
// nested levels of both add up.
inline constexpr const char* kNdMapNesting = "maximum ND map nesting depth exceeded";
inline constexpr const char* kNdRecursionDepth = "maximum ND recursion depth exceeded";
inline constexpr const char* kNdVmDeclDoc =
    "Standalone ND declaration wrapper.\n\nCreated by the VM when encountering `f = ~~lambda` in standalone mode\n"
    "(no context available for NDDeclaration). Calling `f(seed)` invokes\n`lambda(seed, recur)` via an NDVmRecur handle.";
inline constexpr const char* kNdVmRecurDoc =
    "Recur handle for standalone ND recursion.\n\nPassed as second arg to ND lambdas. Calling `recur(value)` re-invokes\n"
    "the lambda with `(value, self)`. Includes memoization cache and depth guard.";
inline constexpr const char* kNdParallelDeclDoc =
    "Thread-safe ND declaration wrapper for parallel broadcast.\n\nThe semantics of NDVmDecl, with a mutex-guarded "
    "cache and an atomic depth\ncounter, so that each of the pool's worker threads can hold a reference.";
inline constexpr const char* kNdParallelRecurDoc =
    "Thread-safe recur handle for parallel ND recursion.\n\nUses a mutex-guarded cache and an atomic depth counter, "
    "so that it can be\nshared by the pool's worker threads.";
inline constexpr const char* kOperatorNotCallable = "Broadcast operator must be callable";
inline constexpr const char* kFilterNotCallable = "Filter condition must be callable";
inline constexpr const char* kMaskNotBooleans = "Mask must be a list or tuple of booleans";
// Placeholders are filled in order, so a reworded text has to keep its arguments' sequence; here
// it is the target's type name.
inline constexpr std::string_view kCannotMaskFilter = "Cannot filter {} with boolean mask";
// The target's length comes first, then the mask's: three elements under two flags read "target
// has 3 elements, mask has 2".
inline constexpr std::string_view kMaskSizeMismatch = "Mask size mismatch: target has {} elements, mask has {}";
// Takes the type names of the target and the operand, in that order.
inline constexpr std::string_view kCannotBroadcast = "Cannot broadcast {} with {}";
inline constexpr std::string_view kBroadcastSizeMismatch = "Broadcast size mismatch: {} vs {}";
inline constexpr std::string_view kUnsupportedBroadcast = "Unsupported broadcast operation in standalone mode: {}";
inline constexpr std::string_view kMaskNotBooleansGotList =
    "Mask must be a list or tuple of booleans, got list with non-boolean elements";
inline constexpr std::string_view kNdArity = "{} expects a function with {} parameters{}, got {}";
// broadcast_binary evaluates this source with globals that define exactly these two names;
// renaming one here means renaming it there. The element is the left argument, which matters for
// operators such as minus.
inline constexpr const char* kBinaryLambdaSource = "lambda x: __op_func__(x, __operand__)";
// The result is one of the two values, not a bool: 0 gives 0, and 3 gives the operand.
inline constexpr const char* kAndLambdaSource = "lambda x: x and __operand__";
// The counterpart: 3 gives 3, and 0 gives the operand.
inline constexpr const char* kOrLambdaSource = "lambda x: x or __operand__";
inline constexpr std::string_view kRecurWrongThread = "{} is bound to the thread that created it";

}  // namespace velmor::host::msg
