// Texts of the computing, iteration, collection and unpacking instructions of the dispatch
// loop, each written once.
#pragma once

#include <string_view>

#include "runtime/code/frame_messages.h"

namespace velmor::vm::msg {

inline constexpr std::string_view kBadUnaryPlus = "bad operand type for unary +: struct";
inline constexpr std::string_view kNotAnIterator =
    "ForIter: object of type '{}' is not a valid iterator (NULL tp_iternext)";
inline constexpr std::string_view kSequenceIndex = "sequence index out of range";
// Takes the count given: 4 ends the text with "got 4".
inline constexpr std::string_view kBuildSliceArgs = "BUILD_SLICE expects 2 or 3 args, got {}";
inline constexpr std::string_view kNotIterable = "Cannot unpack non-iterable {}";
inline constexpr std::string_view kUnnamedValue = "value";
// The number of values comes first, then the number of variables: 3 and 2 give "Cannot unpack 3
// values into 2 variables".
inline constexpr std::string_view kCountMismatch = "Cannot unpack {} values into {} variables";
// The order is the other way round from kCountMismatch: the number needed comes first, then the
// number received, so 2 and 1 give "expected at least 2, got 1".
inline constexpr std::string_view kNotEnoughValues = "Not enough values to unpack (expected at least {}, got {})";
inline constexpr std::string_view kBuildStackShort = "{} of {} operands on an operand stack of {} values";
inline constexpr std::string_view kUnpackTooLong = "cannot unpack more than {} values";
inline constexpr std::string_view kExceptionText = "{}: {}";

}  // namespace velmor::vm::msg
