/*
 * Orders two values without calling Python, trying exact integer routes before doubles. A pair
 * with a big integer goes to the wide-integer compare when both operands load there, otherwise to
 * GMP, and the resulting sign is tested against zero. Remaining pairs are read as doubles; an
 * operand with no such reading gives an empty result.
 */
#include "runtime/value/ordered_compare.h"

#include <gmp.h>

#include <cmath>

#include "runtime/value/wide_int.h"

namespace velmor::vm::ordered_compare_detail {
namespace {

bool is_nan_handle(Value v) { return v.is(Tag::Handle) && (v.bits & kNaNHandleBit) != 0; }

// Small int, plain float or NaN handle, as a double.
std::optional<double> ordering_double(Value v) {
  if (v.is_float()) return v.as_float();
  if (v.is_int()) return static_cast<double>(v.as_int());
  if (is_nan_handle(v)) return std::nan("");
  return std::nullopt;
}

// An mpz_cmp result (any int of the right sign) as an ordering of (a, b).
bool ordering_of_sign(Ordering op, int cmp) { return apply_ordering(op, (cmp > 0) - (cmp < 0), 0); }

}  // namespace

std::optional<bool> compare_slow(Ordering op, Value a, Value b) {
  const bool a_big = a.is(Tag::BigInt);
  const bool b_big = b.is(Tag::BigInt);
  if (wide::WideInt x{}, y{}; (a_big || b_big) && wide::wide_of(a, x) && wide::wide_of(b, y))
    return ordering_of_sign(op, wide::compare(x, y));
  if (a_big && b_big) return ordering_of_sign(op, mpz_cmp(a.as_bigint()->value, b.as_bigint()->value));
  if (a_big && b.is_int()) return ordering_of_sign(op, mpz_cmp_si(a.as_bigint()->value, b.as_int()));
  if (a.is_int() && b_big) {
    // GMP takes the big operand first, so this compares b with a and the sign is swapped below:
    // with a = 3 and a larger b, cmp is positive, -1 is passed on and Lt holds.
    const int cmp = mpz_cmp_si(b.as_bigint()->value, a.as_int());
    return ordering_of_sign(op, (cmp < 0) - (cmp > 0));
  }
  std::optional<double> x = ordering_double(a);
  std::optional<double> y = ordering_double(b);
  if (!x || !y) return std::nullopt;
  return apply_ordering(op, *x, *y);
}

}  // namespace velmor::vm::ordered_compare_detail
