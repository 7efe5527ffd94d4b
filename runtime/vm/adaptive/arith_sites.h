// Arithmetic and comparisons that adapt to the kinds of their operands (core/vm/adaptive_forms.h).
// The generic arms already finish two small ints, two floats and an int with a float inline:
// those kinds are the generic instruction's own, and a form for them would only add a guard.
// What reaches an arm's slow half a few times at one site is what adapts:
// - integers past 47 bits (a big-integer cell of at most four limbs beside an int, or two small
//   ints whose sum or product leaves 47 bits) become the Wide form of Add, Sub, Mul, Mod or
//   FloorDiv: the 128-bit arithmetic of runtime/value/wide_int.h (and past it the limb
//   functions of runtime/value/short_int.h) straight from the stack, without the road through
//   the numeric rules, the operator methods and Python;
// - integers past 47 bits at `<`, `<=`, `>`, `>=`, `==` or `!=` (a big-integer cell of any size
//   beside an int) become LtWide ... NeWide: the two numbers compared where they stand;
// - two exact strs at `==` or `!=` become EqStr or NeStr, and at `<`, `<=`, `>` or `>=` LtStr
//   ... GeStr: one visit to the object table and a compare of the two strs' code points.
// A form whose operands are not of its kind (two small ints again, a product past 256 bits, a
// zero divisor, a str subclass) runs the generic arm, which also reports every error; the
// fused arithmetic runs (core/vm/peephole.h) keep the small-int and float shapes of a site.
// Nothing here runs Python code; a Wide result may allocate its cell.
#pragma once

#include <cstddef>

#include "core/vm/adaptive_forms.h"
#include "core/vm/opcode.h"
#include "runtime/code/code_object.h"
#include "runtime/value/short_int.h"
#include "runtime/value/value.h"
#include "runtime/value/wide_int.h"

namespace velmor::vm::adaptive {

// Whether an arithmetic arm's slow half has operands a Wide form may take (tested inline, so
// that the slow halves of other kinds, `str +` above all, pay no call): a big-integer cell, or
// two small ints (whose sum or product left 47 bits, as they reached the slow half).
inline bool wide_candidates(Value left, Value right) {
  return left.is(Tag::BigInt) || right.is(Tag::BigInt) || (left.is_int() && right.is_int());
}

// The generic arithmetic or comparison `op` at index `at` of the copy of `code` went to its slow
// half with these operands: counts it and adapts the instruction when its turn has come and
// the operands are of a kind a form takes.
void adapt_arith(const CodeObject& code, std::size_t at, OpCode op, Value left, Value right);

// `left op right` on GMP's limb functions (runtime/value/short_int.h), for what leaves 128 bits.
template <OpCode kOp>
inline bool limbs_arith(Value left, Value right, Value& out) {
  if constexpr (kOp == OpCode::Add) return short_int::add(left, right, out);
  else if constexpr (kOp == OpCode::Sub) return short_int::sub(left, right, out);
  else if constexpr (kOp == OpCode::Mul) return short_int::mul(left, right, out);
  else return short_int::floor_div_mod(left, right, kOp == OpCode::FloorDiv, out);
}

// `left op right` of a Wide form (Add, Sub, Mul, Mod, FloorDiv): true with the result in
// `out` when both operands and the result fit 256 bits (128 in registers, the rest on GMP's
// limb functions; the divisor not zero) and an operand is a big-integer cell or, for Add, Sub
// and Mul, the result of two small ints leaves 47 bits; false, with nothing done, otherwise
// (two small ints with a small result are the generic arm's and the fused run's own). The
// operands are left to the caller.
template <OpCode kOp>
inline bool wide_arith(Value left, Value right, Value& out) {
  constexpr bool kMayGrow = kOp == OpCode::Add || kOp == OpCode::Sub || kOp == OpCode::Mul;
  const bool big = left.is(Tag::BigInt) || right.is(Tag::BigInt);
  if (!big && !(kMayGrow && left.is_int() && right.is_int())) return false;
  wide::WideInt x{}, y{}, r{};
  // Two small ints always fit 128 bits: what leaves them has a cell among its operands.
  if (!wide::wide_of(left, x) || !wide::wide_of(right, y)) return limbs_arith<kOp>(left, right, out);
  if constexpr (kOp == OpCode::Add) {
    if (!wide::add(x, y, r)) return limbs_arith<kOp>(left, right, out);
  } else if constexpr (kOp == OpCode::Sub) {
    if (!wide::sub(x, y, r)) return limbs_arith<kOp>(left, right, out);
  } else if constexpr (kOp == OpCode::Mul) {
    if (!wide::mul(x, y, r)) return limbs_arith<kOp>(left, right, out);
  } else {
    if (y.mag == 0) return false;
    wide::WideInt q{};
    wide::floor_divmod(x, y, q, r);
    if constexpr (kOp == OpCode::FloorDiv) r = q;
  }
  if (!big && r.mag <= static_cast<wide::u128>(word::kSmallIntMax)) return false;
  out = wide::value_from_wide(r);
  return true;
}

// The order of two integer words of which one at least is a big-integer cell, whatever their
// size: true with `order` below, at or above 0 as `left` is below, equal to or above `right`;
// false, with nothing done, for any other pair (two small ints are the generic arm's own).
inline bool integer_order(Value left, Value right, int& order) {
  if (left.is(Tag::BigInt)) {
    if (right.is(Tag::BigInt)) {
      order = mpz_cmp(left.as_bigint()->value, right.as_bigint()->value);
      return true;
    }
    if (!right.is_int()) return false;
    order = mpz_cmp_si(left.as_bigint()->value, right.as_int());
    return true;
  }
  if (!right.is(Tag::BigInt) || !left.is_int()) return false;
  const int reversed = mpz_cmp_si(right.as_bigint()->value, left.as_int());
  order = reversed < 0 ? 1 : (reversed > 0 ? -1 : 0);
  return true;
}

// Whether the comparison `kOp` holds of two operands in the order `order` (integer_order).
template <OpCode kOp>
constexpr bool order_holds(int order) {
  if constexpr (kOp == OpCode::Lt) return order < 0;
  else if constexpr (kOp == OpCode::Le) return order <= 0;
  else if constexpr (kOp == OpCode::Gt) return order > 0;
  else if constexpr (kOp == OpCode::Ge) return order >= 0;
  else if constexpr (kOp == OpCode::Eq) return order == 0;
  else return order != 0;
}

// `left == right` (`equal` true) or `left != right` of two exact strs: 1 or 0, and both words
// given back; -1, with nothing done, for any other pair.
int str_equality(Value left, Value right, bool equal);

// `left op right` for `op` one of Lt, Le, Gt, Ge, of two exact strs (code point by code point,
// as Python orders them): 1 or 0, and both words given back; -1, with nothing done, for any
// other pair.
int str_ordering(OpCode op, Value left, Value right);

// Whether `op` is a comparison's form for two strs.
constexpr bool is_str_comparison(OpCode op) {
  return op == adaptive_opcode(AdaptiveForm::EqStr) || op == adaptive_opcode(AdaptiveForm::NeStr) ||
         op == adaptive_opcode(AdaptiveForm::LtStr) || op == adaptive_opcode(AdaptiveForm::LeStr) ||
         op == adaptive_opcode(AdaptiveForm::GtStr) || op == adaptive_opcode(AdaptiveForm::GeStr);
}

// `left op right` for `op` a comparison's str form (is_str_comparison), of two exact strs whose
// words stay where they are (the locals of a fused run): 1 or 0, with no word taken or given
// back; -1 for any other operation or pair. Runs no Python code. Out of line: the fused runs'
// slow path calls it.
[[gnu::noinline]] int str_comparison_in_place(OpCode op, Value left, Value right);

}  // namespace velmor::vm::adaptive
