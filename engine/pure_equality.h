// Structural equality of constants, used by the engine's compiler to merge equal constants.
// Unlike the key rules, numbers of different kinds never match here: 1, 1.0 and true are three
// constants. Floats are equal only bit for bit (0.0 and -0.0 stay two constants, so do NaNs of
// different bits), also inside containers and complex numbers.
#pragma once

#include "engine/pure_value.h"

namespace velmor::engine {

bool pure_values_equal(PureValue a, PureValue b);

// A hash that agrees with pure_values_equal: equal values hash alike (floats with -0.0 hashed
// as 0.0, big integers, texts, bytes, lists and tuples by content, dicts and sets by size).
uint64_t pure_value_hash(PureValue v);

}  // namespace velmor::engine
