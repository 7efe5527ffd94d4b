// Integers of at most BigIntCell::kOwnLimbs limbs (magnitude below 2^256) computed on GMP's limb
// functions: the path after the 128-bit one (runtime/value/wide_int.h) and before a GMP number.
// An operand is a small integer or a big-integer cell of at most that many limbs, read in
// place; a result that fits 128 bits takes the 128-bit path's form (a small integer or a cell
// of two limbs), any other up to kOwnLimbs limbs is a cell holding its own limbs. A result that
// would need more reports "no" and the caller computes it with GMP's numbers, so every answer
// is the one GMP would give.
//
// Nothing here allocates except the result cell, and nothing fails.
#pragma once

#include "runtime/value/value.h"

namespace velmor::vm::short_int {

// a + b, a - b and a · b of two integer words: true with the new result word in `out`, false
// with nothing done when an operand is no integer or larger than kOwnLimbs limbs, or the
// result is.
bool add(Value a, Value b, Value& out);
bool sub(Value a, Value b, Value& out);
bool mul(Value a, Value b, Value& out);
// The floor quotient (`quotient` true) or the remainder (which has the divisor's sign) of two
// such words; false, with nothing done, for a zero divisor as well.
bool floor_div_mod(Value a, Value b, bool quotient, Value& out);

// The normalised word of ±(the `size` limbs at `limbs`, least significant first; the top ones
// may be 0): a small integer or a cell of its own limbs. False, with nothing done, when the
// number needs more than kOwnLimbs limbs.
bool from_limbs(const mp_limb_t* limbs, int size, bool negative, Value& out);

}  // namespace velmor::vm::short_int
