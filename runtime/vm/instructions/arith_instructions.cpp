// The slow halves of the computing instructions. The arms decide small ints and plain floats
// themselves; everything that reaches this file may allocate (big integers, complex cells),
// enter an operator method or call Python, and releases its operands exactly once, except
// those handed to an operator method, whose frame owns them from then on.
//
// Each instruction is decided once, into either a word to push or a method to enter.
#include "runtime/vm/instructions/arith_instructions.h"

#include <optional>
#include <utility>

#include "runtime/structs/struct_operators.h"
#include "runtime/value/compare.h"
#include "runtime/value/numeric.h"
#include "runtime/value/object_table.h"
#include "runtime/value/ordered_compare.h"
#include "runtime/value/py_call_helpers.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/instructions/instruction_messages.h"
#include "runtime/vm/instructions/operator_fallback.h"
#include "runtime/vm/user_type_arms.h"

namespace velmor::vm {
namespace {

// What an instruction decided: the word to push, or the operator method to enter (which then
// owns the operands named in the call).
struct Decision {
  // Stays nil when `call` is set; finish_in_frame looks at `call` first and then does not push
  // this word.
  Value value = kNil;
  std::optional<OperatorCall> call;
};
using DecisionResult = tl::expected<Decision, VMError>;

inline DecisionResult push_word(Value v) { return Decision{v, std::nullopt}; }
inline DecisionResult enter_method(OperatorCall&& call) { return Decision{kNil, std::move(call)}; }

inline void release_operands(VM& vm, Value a, Value b) {
  release_vm_value(vm, a);
  release_vm_value(vm, b);
}

// For paths where nothing has taken the operands yet; after a call that consumed them this would
// release them twice.
DecisionResult fail_operands(VM& vm, Value a, Value b, VMError error) {
  release_operands(vm, a, b);
  return tl::unexpected(std::move(error));
}

// Touches no operands: by this point the callee or the calling function must have dealt with them.
DecisionResult from_instruction_result(InstructionResult r) {
  if (!r) return tl::unexpected(std::move(r.error()));
  return push_word(*r);
}

// Carries a decision out on the frame. On an error nothing is pushed; for a method call the result
// is whatever step enter_operator_method reports, not Pushed by default.
CallResult finish_in_frame(VM& vm, Frame& frame, DecisionResult d) {
  if (!d) return tl::unexpected(std::move(d.error()));
  if (d->call) return enter_operator_method(vm, frame, std::move(*d->call));
  frame.stack.push_back(d->value);
  return CallStep::Pushed;
}

// Ties the native rule of an operator to the index used when Python has to answer instead, so both
// must name the same operation.
struct ArithRule {
  NumericResult (*native)(Value, Value);
  host::OperatorIndex index;
  bool methods_first;  // Div, FloorDiv, Mod: a struct operand is handed over before any arithmetic
};

// Small ints lie between -2^46 and 2^46 - 1, so the difference is at most 2^47 - 1 and cannot
// overflow 64 bits. It may leave the small range, which is why it goes through value_from_int.
NumericResult sub_native(Value a, Value b) {
  if (a.is_int() && b.is_int()) return value_from_int(a.as_int() - b.as_int());
  return numeric_detail::sub_slow(a, b);
}
NumericResult add_native(Value a, Value b) { return add_values(a, b); }
NumericResult mul_native(Value a, Value b) { return mul_values(a, b); }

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
    // Every opcode without a case is computed as an addition, so a new arithmetic opcode needs its
    // own case here.
    default:
      return {add_native, host::OperatorIndex::Add, false};
  }
}

// Must name the same relation as comparison_ordering for each opcode: one serves the Python
// fallback, the other the native comparison. Both take an unlisted opcode as Lt.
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

// Small integers and plain floats where a float takes part (or a true division): the IEEE
// answer at once, with neither a method search nor a rule lookup. Nothing for every other case,
// a zero divisor included, which the full rule reports.
inline bool plain_number(Value v) { return v.is_float() || v.is_int(); }
// Exact for small ints: their magnitude is at most 2^46, and a double holds integers up to 2^53
// without loss.
inline double plain_double(Value v) { return v.is_int() ? static_cast<double>(v.as_int()) : v.as_float(); }

std::optional<Value> plain_number_arith(OpCode op, Value left, Value right) {
  if (!plain_number(left) || !plain_number(right)) return std::nullopt;
  // Two ints need an exact integer result, except in a true division, where 7 and 2 give 3.5.
  if (left.is_int() && right.is_int() && op != OpCode::Div) return std::nullopt;
  const double x = plain_double(left);
  const double y = plain_double(right);
  switch (op) {
    case OpCode::Add:
      return value_from_float(x + y);
    case OpCode::Sub:
      return value_from_float(x - y);
    case OpCode::Mul:
      return value_from_float(x * y);
    case OpCode::Div:
      // Also true for -0.0.
      if (y == 0.0) return std::nullopt;
      return value_from_float(x / y);
    // FloorDiv, Mod and Pow take the full rule even for floats.
    default:
      return std::nullopt;
  }
}

// Tries the native rule, the operator methods and Python, with the methods moved to the front for
// the division family. Each exit settles the operands once: released here, owned by the entered
// method, or passed on to python_binary_operator.
DecisionResult decide_arith(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op, Value left, Value right) {
  const ArithRule rule = arith_rule_of(op);
  if (rule.methods_first) {
    if (auto call = find_operator_method(vm, op, MethodOperands::Both, left, right))
      return enter_method(std::move(*call));
  }
  NumericResult r = rule.native(left, right);
  if (r) {
    release_operands(vm, left, right);
    return push_word(*r);
  }
  // A failure other than Unsupported is final, such as a zero divisor: the operand types were
  // right, so no method or Python fallback is asked.
  if (r.error().kind != NumericFailure::Unsupported)
    return fail_operands(vm, left, right, numeric_error_to_vm_error(r.error()));
  // The division family has already searched without success, so a second search would be wasted.
  if (!rule.methods_first) {
    if (auto call = find_operator_method(vm, op, MethodOperands::Both, left, right))
      return enter_method(std::move(*call));
  }
  // The native mismatch text is dropped: the user sees Python's own answer.
  return from_instruction_result(python_binary_operator(vm, frame, host, rule.index, left, right));
}

DecisionResult decide_ordered_compare(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op, Value left,
                                      Value right) {
  // Only a struct on the left is searched for a method. Without one it goes straight to Python and
  // skips the native comparison; a struct on the right alone does not prevent that comparison.
  if (left.is(Tag::Struct)) {
    if (auto call = find_operator_method(vm, op, MethodOperands::LeftOnly, left, right))
      return enter_method(std::move(*call));
  } else if (std::optional<bool> r = native_ordered_compare(comparison_ordering(op), left, right)) {
    release_operands(vm, left, right);
    return push_word(value_from_bool(*r));
  }
  return from_instruction_result(python_binary_operator(vm, frame, host, comparison_index(op), left, right));
}

DecisionResult decide_equality(VM& vm, OpCode op, Value left, Value right) {
  const bool equal_test = op != OpCode::Ne;
  if (left.is(Tag::Struct)) {
    if (auto call = find_operator_method(vm, op, MethodOperands::LeftOnly, left, right))
      return enter_method(std::move(*call));
    // Two structs without a method are compared as instances. A struct against anything else falls
    // through to the general equality below.
    if (right.is(Tag::Struct)) {
      tl::expected<bool, VMError> same = user_type_arms().instances_equal(vm, left, right);
      // Released before the error check, so both outcomes are covered.
      release_operands(vm, left, right);
      if (!same) return tl::unexpected(std::move(same.error()));
      // For Ne `equal_test` is false, so instances that differ (false == false) give true.
      return push_word(value_from_bool(*same == equal_test));
    }
  }
  InstructionResult r = equal_test ? values_eq(left, right) : values_ne(left, right);
  release_operands(vm, left, right);
  return from_instruction_result(std::move(r));
}

DecisionResult decide_bitwise(VM& vm, OpCode op, Value left, Value right) {
  // Two integers never reach the method search, and a failure of the native rule is final for
  // them.
  if (is_integer_word(left) && is_integer_word(right)) {
    const BitwiseOp bit_op = op == OpCode::BAnd ? BitwiseOp::And : op == OpCode::BOr ? BitwiseOp::Or : BitwiseOp::Xor;
    NumericResult r = bitwise_values(bit_op, left, right);
    if (!r) return fail_operands(vm, left, right, numeric_error_to_vm_error(r.error()));
    release_operands(vm, left, right);
    return push_word(*r);
  }
  if (auto call = find_operator_method(vm, op, MethodOperands::Both, left, right))
    return enter_method(std::move(*call));
  // Python's operator module spells and_ and or_ with an underscore because the bare words are
  // keywords; xor is not one.
  const std::string_view name = op == OpCode::BAnd ? "and_" : op == OpCode::BOr ? "or_" : "xor";
  VmResult<Value> r = py_bitwise_op(name, left, right);
  // Handles were consumed by the call; the rest are still ours.
  if (!left.is(Tag::Handle)) release_vm_value(vm, left);
  // With a handle on the left and a big integer on the right, only the big integer is released
  // here.
  if (!right.is(Tag::Handle)) release_vm_value(vm, right);
  return from_instruction_result(std::move(r));
}

DecisionResult decide_shift(VM& vm, OpCode op, Value value, Value count) {
  NumericResult r = op == OpCode::LShift ? lshift_values(value, count) : rshift_values(value, count);
  if (r) {
    release_operands(vm, value, count);
    return push_word(*r);
  }
  // Operator methods are tried only when the operand types do not fit; any other failure of the
  // native shift is reported as it is.
  if (r.error().kind == NumericFailure::Unsupported) {
    if (auto call = find_operator_method(vm, op, MethodOperands::Both, value, count))
      return enter_method(std::move(*call));
  }
  // No Python here: an unsupported shift is a TypeError with the native text.
  return fail_operands(vm, value, count, numeric_error_to_vm_error(r.error()));
}

DecisionResult decide_negate(VM& vm, Value v) {
  if (v.is_int()) return push_word(value_from_int(-v.as_int()));  // -(-2^46) leaves the small range
  // Flipping bit 63 changes only the sign, so 0.0 becomes -0.0, which subtracting from zero would
  // not give.
  if (v.is_float()) return push_word(Value{v.bits ^ (uint64_t{1} << 63)});
  if (v.is(Tag::BigInt)) {
    // The result is computed before the release, since the operand's cell may be gone afterwards.
    NumericResult r = negate_integer(v);
    release_vm_value(vm, v);
    if (!r) return tl::unexpected(numeric_error_to_vm_error(r.error()));
    return push_word(*r);
  }
  if (v.is(Tag::Complex)) {
    const ComplexCell* z = v.as_complex();
    // `z` points into the operand's cell, so both parts must be read before the release below.
    Value r = value_from_complex(-z->re, -z->im);
    release_vm_value(vm, v);
    return push_word(r);
  }
  // Has to come before the method search and the __neg__ call, which would otherwise receive this
  // handle.
  if (v.is(Tag::Handle) && (v.bits & kNaNHandleBit)) {
    release_vm_value(vm, v);
    return push_word(Value{0x7FF0000000000001ULL});
  }
  if (auto call = find_unary_operator_method(vm, OpCode::Neg, v)) return enter_method(std::move(*call));
  // `object` holds its own reference, so the operand can be released at once and the error exits
  // below have nothing left to free. A failed conversion leaves it null and is reported through
  // the same fetch as a failed call.
  PyRef object = to_pyobject(v);
  release_vm_value(vm, v);
  PyRef result = object ? PyRef::steal(PyObject_CallMethod(object.get(), "__neg__", nullptr)) : PyRef();
  if (!result) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  tl::expected<Value, PyError> converted = from_pyobject(result.get());
  if (!converted) return tl::unexpected(pyerr_to_vm_error(std::move(converted.error())));
  return push_word(*converted);
}

DecisionResult decide_invert(VM& vm, Value v) {
  // 5 gives -6 and -1 gives 0. The small range maps onto itself (-2^46 gives 2^46 - 1), so
  // small_int is enough and no big integer can arise.
  if (v.is_int()) return push_word(small_int(-v.as_int() - 1));
  if (v.is(Tag::BigInt)) {
    NumericResult r = invert_integer(v);
    release_vm_value(vm, v);
    if (!r) return tl::unexpected(numeric_error_to_vm_error(r.error()));
    return push_word(*r);
  }
  if (auto call = find_unary_operator_method(vm, OpCode::BNot, v)) return enter_method(std::move(*call));
  VmResult<Value> r = py_invert(v);
  // The operand is still ours after py_invert, whatever its tag, unlike the handles given to
  // py_bitwise_op.
  release_vm_value(vm, v);
  return from_instruction_result(std::move(r));
}

// Without an operator method this is a TypeError; Python is not asked.
DecisionResult decide_pos_struct(VM& vm, Value v) {
  if (auto call = find_unary_operator_method(vm, OpCode::Pos, v)) return enter_method(std::move(*call));
  release_vm_value(vm, v);
  return tl::unexpected(VMError::type_error(std::string(msg::kBadUnaryPlus)));
}

}  // namespace

VMError append_failed(VM& vm, Frame& frame, std::optional<uint32_t> local, Value left, Value right) {
  // Fetched first, because a release can run Python code that disturbs the pending error.
  PyError error = PyError::fetch();
  // With `local` set, `left` carries two references, the slot's and the operand's, hence the two
  // releases. The slot is set to nil first, so it never holds a released value.
  if (local) {
    frame.locals[*local] = kNil;
    release_vm_value(vm, left);
  }
  release_vm_value(vm, left);
  release_vm_value(vm, right);
  return pyerr_to_vm_error(std::move(error));
}

CallResult binary_arith_instruction(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op, Value left,
                                    Value right) {
  // Small ints and plain floats own no cell, so nothing has to be released on this path.
  if (std::optional<Value> r = plain_number_arith(op, left, right)) {
    frame.stack.push_back(*r);
    return CallStep::Pushed;
  }
  // Two integers (a big one among them): no operator method can take part, so the native rule
  // answers at once, without a decision record.
  if (is_integer_word(left) && is_integer_word(right)) {
    NumericResult r = arith_rule_of(op).native(left, right);
    // An integer division by zero ends here with its error. Only Unsupported goes on to
    // decide_arith, with both operands still held.
    if (r || r.error().kind != NumericFailure::Unsupported) {
      release_operands(vm, left, right);
      if (!r) return tl::unexpected(numeric_error_to_vm_error(r.error()));
      frame.stack.push_back(*r);
      return CallStep::Pushed;
    }
  }
  return finish_in_frame(vm, frame, decide_arith(vm, frame, host, op, left, right));
}

CallResult ordered_compare_instruction(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op, Value left,
                                       Value right) {
  return finish_in_frame(vm, frame, decide_ordered_compare(vm, frame, host, op, left, right));
}

CallResult equality_instruction(VM& vm, Frame& frame, OpCode op, Value left, Value right) {
  return finish_in_frame(vm, frame, decide_equality(vm, op, left, right));
}

CallResult bitwise_instruction(VM& vm, Frame& frame, OpCode op, Value left, Value right) {
  return finish_in_frame(vm, frame, decide_bitwise(vm, op, left, right));
}

CallResult shift_instruction(VM& vm, Frame& frame, OpCode op, Value value, Value count) {
  return finish_in_frame(vm, frame, decide_shift(vm, op, value, count));
}

CallResult negate_instruction(VM& vm, Frame& frame, Value v) {
  // The same sign flip as in decide_negate, done without building a Decision.
  if (v.is_float()) {
    frame.stack.push_back(Value{v.bits ^ (uint64_t{1} << 63)});
    return CallStep::Pushed;
  }
  return finish_in_frame(vm, frame, decide_negate(vm, v));
}

CallResult invert_instruction(VM& vm, Frame& frame, Value v) {
  return finish_in_frame(vm, frame, decide_invert(vm, v));
}

CallResult pos_struct_instruction(VM& vm, Frame& frame, Value v) {
  return finish_in_frame(vm, frame, decide_pos_struct(vm, v));
}

// Neither searches for operator methods nor asks Python: an operand the native rule rejects is an
// error. The result is returned, not pushed, so the caller must place it.
InstructionResult typed_arith_instruction(VM& vm, OpCode op, Value left, Value right) {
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
      // Any opcode not listed above is computed as a true division.
      default:
        return truediv_values(left, right);
    }
  }();
  // The operands are released on success and failure alike, and only after the result no longer
  // needs them.
  release_operands(vm, left, right);
  if (!r) return tl::unexpected(numeric_error_to_vm_error(r.error()));
  return *r;
}

}  // namespace velmor::vm
