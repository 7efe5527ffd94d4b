// The slow halves of the computing instructions. The arms decide small ints and plain floats
// themselves; everything that reaches this file may allocate (big integers, complex cells) or
// call Python, and releases its operands exactly once.
#include "runtime/vm/arith_instructions.h"

#include <fmt/format.h>
#include <gmp.h>

#include <cmath>

#include "runtime/vm/compare.h"
#include "runtime/vm/instruction_messages.h"
#include "runtime/vm/numeric.h"
#include "runtime/vm/operator_fallback.h"
#include "runtime/vm/ordered_compare.h"
#include "runtime/vm/py_call_helpers.h"
#include "runtime/vm/py_convert.h"
#include "runtime/vm/py_error.h"
#include "runtime/vm/py_error_mapping.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

inline void release_operands(VM& vm, Value a, Value b) {
  release_vm_value(vm, a);
  release_vm_value(vm, b);
}

// Callers must return this result at once, since releasing the operands again afterwards would
// drop them twice.
InstructionResult fail_operands(VM& vm, Value a, Value b, VMError error) {
  release_operands(vm, a, b);
  return tl::unexpected(std::move(error));
}

// Struct operands have a user-method route that only the operator fallback may decide on.
VMError struct_operands_unavailable(OpCode op) {
  return VMError::runtime_error(fmt::format(fmt::runtime(msg::kOperandsUnavailable), opcode_name(op)));
}

struct ArithRule {
  // Reads the operands without releasing them; an Unsupported failure is what sends the
  // instruction on to the operator fallback.
  NumericResult (*native)(Value, Value);
  host::OperatorIndex index;
  bool methods_first;  // Div, FloorDiv, Mod: a struct operand is handed over before any arithmetic
};

NumericResult sub_native(Value a, Value b) {
  // Two small ints differ by at most 2^47 - 1, as in (2^46 - 1) - (-2^46), so the int64
  // subtraction cannot overflow.
  if (a.is_int() && b.is_int()) return value_from_int(a.as_int() - b.as_int());
  return numeric_detail::sub_slow(a, b);
}
NumericResult add_native(Value a, Value b) { return add_values(a, b); }
NumericResult mul_native(Value a, Value b) { return mul_values(a, b); }

// An opcode without a case silently gets the Add rule, so a new arithmetic opcode needs its own
// case.
ArithRule arith_rule_of(OpCode op) {
  switch (op) {
    case OpCode::Sub:
      return {sub_native, host::OperatorIndex::Sub, false};
    case OpCode::Mul:
      return {mul_native, host::OperatorIndex::Mul, false};
    case OpCode::Div:
      return {truediv_values, host::OperatorIndex::TrueDiv, true};
    case OpCode::FloorDiv:
      return {floordiv_values, host::OperatorIndex::FloorDiv, true};
    case OpCode::Mod:
      return {mod_values, host::OperatorIndex::Mod, true};
    case OpCode::Pow:
      return {pow_values, host::OperatorIndex::Pow, false};
    default:
      return {add_native, host::OperatorIndex::Add, false};
  }
}

// Must give each opcode the same relation as comparison_ordering, since one comparison may use
// both; anything unlisted counts as Lt in both.
host::OperatorIndex comparison_index(OpCode op) {
  switch (op) {
    case OpCode::Le:
      return host::OperatorIndex::Le;
    case OpCode::Gt:
      return host::OperatorIndex::Gt;
    case OpCode::Ge:
      return host::OperatorIndex::Ge;
    default:
      return host::OperatorIndex::Lt;
  }
}

Ordering comparison_ordering(OpCode op) {
  switch (op) {
    case OpCode::Le:
      return Ordering::Le;
    case OpCode::Gt:
      return Ordering::Gt;
    case OpCode::Ge:
      return Ordering::Ge;
    default:
      return Ordering::Lt;
  }
}

inline bool is_integer_word(Value v) { return v.is_int() || v.is(Tag::BigInt); }

// An integer word as an initialised mpz the caller clears.
void load_integer_mpz(mpz_t out, Value v) {
  if (v.is_int()) mpz_init_set_si(out, v.as_int());
  else mpz_init_set(out, v.as_bigint()->value);
}

// Takes r over: the word is built while r is still live, then r is cleared, so callers must
// neither use nor clear it afterwards.
Value integer_from_mpz(mpz_t r) {
  Value v = normalize_bigint(r);
  mpz_clear(r);
  return v;
}

InstructionResult python_operator_result(VmResult<Value> r) { return r; }

}  // namespace

InstructionResult binary_arith_instruction(VM& vm, const host::HostHandle& host, OpCode op, Value left,
                                           Value right) {
  const ArithRule rule = arith_rule_of(op);
  // For Add, Sub, Mul and Pow a struct operand goes to the native function first and gets to the
  // fallback only through Unsupported.
  if (rule.methods_first && (left.is(Tag::Struct) || right.is(Tag::Struct)))
    return binary_operator_fallback(vm, host, op, rule.index, MethodOperands::Both, left, right);
  NumericResult r = rule.native(left, right);
  if (r) {
    release_operands(vm, left, right);
    return *r;
  }
  // Any other failure is final and tries no method. On the Unsupported path the operands are still
  // owned and pass to the fallback, so they must not be released here.
  if (r.error().kind != NumericFailure::Unsupported) return fail_operands(vm, left, right, numeric_error_to_vm_error(r.error()));
  // The native mismatch text is dropped: the user sees the method's or Python's own answer.
  return binary_operator_fallback(vm, host, op, rule.index, MethodOperands::Both, left, right);
}

InstructionResult ordered_compare_instruction(VM& vm, const host::HostHandle& host, OpCode op, Value left,
                                              Value right) {
  // Only a struct on the left skips the native comparison, matching LeftOnly below; one on the
  // right is still offered to it.
  if (!left.is(Tag::Struct)) {
    // This tests whether there is an answer, not what it is: 3 < 2 gives a present false and
    // returns False, while an empty optional goes on to the fallback.
    if (std::optional<bool> r = native_ordered_compare(comparison_ordering(op), left, right)) {
      release_operands(vm, left, right);
      return value_from_bool(*r);
    }
  }
  return binary_operator_fallback(vm, host, op, comparison_index(op), MethodOperands::LeftOnly, left, right);
}

InstructionResult equality_instruction(VM& vm, OpCode op, Value left, Value right) {
  if (left.is(Tag::Struct)) return fail_operands(vm, left, right, struct_operands_unavailable(op));
  InstructionResult r = op == OpCode::Ne ? values_ne(left, right) : values_eq(left, right);
  release_operands(vm, left, right);
  return r;
}

InstructionResult bitwise_instruction(VM& vm, OpCode op, Value left, Value right) {
  // Small ints take the GMP road too. GMP treats negative numbers as two's complement of unlimited
  // width, as Python does: -2 & 5 is 4.
  if (is_integer_word(left) && is_integer_word(right)) {
    mpz_t a, b, r;
    load_integer_mpz(a, left);
    load_integer_mpz(b, right);
    mpz_init(r);
    if (op == OpCode::BAnd) mpz_and(r, a, b);
    else if (op == OpCode::BOr) mpz_ior(r, a, b);
    else mpz_xor(r, a, b);
    mpz_clear(a);
    mpz_clear(b);
    release_operands(vm, left, right);
    return integer_from_mpz(r);
  }
  if (left.is(Tag::Struct) || right.is(Tag::Struct)) return fail_operands(vm, left, right, struct_operands_unavailable(op));
  // The names follow Python's operator module, where and_ and or_ carry an underscore; an opcode
  // other than BAnd and BOr means xor.
  const std::string_view name = op == OpCode::BAnd ? "and_" : op == OpCode::BOr ? "or_" : "xor";
  VmResult<Value> r = py_bitwise_op(name, left, right);
  // Handles were consumed by the call; the rest are still ours.
  if (!left.is(Tag::Handle)) release_vm_value(vm, left);
  // Each side is decided alone: with a small int on the left and a handle on the right, only the
  // left word is released here.
  if (!right.is(Tag::Handle)) release_vm_value(vm, right);
  return python_operator_result(std::move(r));
}

InstructionResult shift_instruction(VM& vm, OpCode op, Value value, Value count) {
  NumericResult r = op == OpCode::LShift ? lshift_values(value, count) : rshift_values(value, count);
  // Has to return before the common release below, because fail_operands already releases both
  // words.
  if (!r && r.error().kind == NumericFailure::Unsupported && (value.is(Tag::Struct) || count.is(Tag::Struct)))
    return fail_operands(vm, value, count, struct_operands_unavailable(op));
  release_operands(vm, value, count);
  if (!r) return tl::unexpected(numeric_error_to_vm_error(r.error()));
  return *r;
}

InstructionResult negate_instruction(VM& vm, Value v) {
  if (v.is_int()) return value_from_int(-v.as_int());  // -(-2^46) leaves the small range
  // Flipping the sign bit also turns 0.0 into -0.0, which subtracting from zero would not do.
  if (v.is_float()) return Value{v.bits ^ (uint64_t{1} << 63)};
  if (v.is(Tag::BigInt)) {
    mpz_t r;
    mpz_init(r);
    mpz_neg(r, v.as_bigint()->value);
    release_vm_value(vm, v);
    return integer_from_mpz(r);
  }
  if (v.is(Tag::Complex)) {
    const ComplexCell* z = v.as_complex();
    // z points into v's cell, so the result is built before v is released.
    Value r = value_from_complex(-z->re, -z->im);
    release_vm_value(vm, v);
    return r;
  }
  // Answered without calling Python: the returned bits have every exponent bit set and a non-zero
  // fraction, which as a double is a NaN.
  if (v.is(Tag::Handle) && (v.bits & kNaNHandleBit)) {
    release_vm_value(vm, v);
    return Value{0x7FF0000000000001ULL};
  }
  if (v.is(Tag::Struct)) {
    release_vm_value(vm, v);
    return tl::unexpected(struct_operands_unavailable(OpCode::Neg));
  }
  PyRef object = to_pyobject(v);
  release_vm_value(vm, v);
  // A failed conversion and a failing __neg__ share the exit below, which fetches the pending
  // Python error.
  PyRef result = object ? PyRef::steal(PyObject_CallMethod(object.get(), "__neg__", nullptr)) : PyRef();
  if (!result) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  tl::expected<Value, PyError> converted = from_pyobject(result.get());
  if (!converted) return tl::unexpected(pyerr_to_vm_error(std::move(converted.error())));
  return *converted;
}

InstructionResult invert_instruction(VM& vm, Value v) {
  // Maps the small range onto itself, 5 to -6 and -2^46 to 2^46 - 1, so no big integer can arise,
  // unlike in negation.
  if (v.is_int()) return small_int(-v.as_int() - 1);
  if (v.is(Tag::BigInt)) {
    mpz_t r;
    mpz_init(r);
    mpz_com(r, v.as_bigint()->value);
    release_vm_value(vm, v);
    return integer_from_mpz(r);
  }
  if (v.is(Tag::Struct)) {
    release_vm_value(vm, v);
    return tl::unexpected(struct_operands_unavailable(OpCode::BNot));
  }
  VmResult<Value> r = py_invert(v);
  // py_invert leaves v to its caller even when it is a handle, whereas py_bitwise_op consumes
  // handles.
  release_vm_value(vm, v);
  return python_operator_result(std::move(r));
}

InstructionResult pos_struct_instruction(VM& vm, Value v) {
  release_vm_value(vm, v);
  return tl::unexpected(struct_operands_unavailable(OpCode::Pos));
}

InstructionResult typed_arith_instruction(VM& vm, OpCode op, Value left, Value right) {
  // There is no operator fallback on this road, so an Unsupported failure becomes an error like
  // the others. Opcodes without a case are divided.
  NumericResult r = [&]() -> NumericResult {
    switch (op) {
      case OpCode::AddInt:
      case OpCode::AddFloat:
        return add_values(left, right);
      case OpCode::SubInt:
      case OpCode::SubFloat:
        return sub_native(left, right);
      case OpCode::MulInt:
      case OpCode::MulFloat:
        return mul_values(left, right);
      default:
        return truediv_values(left, right);
    }
  }();
  release_operands(vm, left, right);
  if (!r) return tl::unexpected(numeric_error_to_vm_error(r.error()));
  return *r;
}

}  // namespace velmor::vm
