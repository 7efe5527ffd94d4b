// The slow halves of the computing instructions (arithmetic, comparison, bitwise, shifts,
// negation and the typed forms): what an arm calls once its inline small-int and float path
// has no answer. Each function consumes its operands on every path. The generic instructions
// end like a call: the result pushed on the running frame's stack, or a struct operator
// method's frame made the running one (CallStep::Switched), whose return value then becomes
// the instruction's result. Python is asked last.
#pragma once

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/object_table.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using InstructionResult = tl::expected<Value, VMError>;

// The inline halves of the arms: two small ints whose result stays a small int. False sends
// the arm to its slow half, which computes again with big integers.
inline bool small_sub(int64_t l, int64_t r, Value& out) {
  const int64_t d = l - r;  // 47-bit operands: no 64-bit overflow
  if (!word::fits_small_int(d)) return false;
  out = small_int(d);
  return true;
}
inline bool small_add(int64_t l, int64_t r, Value& out) { return small_sub(l, -r, out); }
inline bool small_mul(int64_t l, int64_t r, Value& out) {
  int64_t p = 0;
  if (__builtin_mul_overflow(l, r, &p) || !word::fits_small_int(p)) return false;
  out = small_int(p);
  return true;
}
inline bool no_small(int64_t, int64_t, Value&) { return false; }

// Add, Sub, Mul, Div, FloorDiv, Mod, Pow: the native rule, then operator methods and Python in
// the order of the instruction (division-like ones ask methods before any arithmetic).
CallResult binary_arith_instruction(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op, Value left,
                                    Value right);

// Lt, Le, Gt, Ge: a struct on the left asks its methods first; then the native comparison,
// then Python (whose answer is pushed as it is).
CallResult ordered_compare_instruction(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op, Value left,
                                       Value right);

// Eq, Ne: a struct on the left asks op_eq / op_ne first; two structs compare by fields.
CallResult equality_instruction(VM& vm, Frame& frame, OpCode op, Value left, Value right);

// BAnd, BOr, BXor with at least one operand that is not a small int.
CallResult bitwise_instruction(VM& vm, Frame& frame, OpCode op, Value left, Value right);

// LShift, RShift. Python is never asked: without a method a non-integer is a TypeError.
CallResult shift_instruction(VM& vm, Frame& frame, OpCode op, Value value, Value count);

// Neg, BNot of anything but a small int.
CallResult negate_instruction(VM& vm, Frame& frame, Value v);
CallResult invert_instruction(VM& vm, Frame& frame, Value v);

// Pos of a struct instance: its op_pos, else TypeError.
CallResult pos_struct_instruction(VM& vm, Frame& frame, Value v);

// AddInt ... DivFloat once the operands are not both plain floats / small ints: the native
// rule only, a mismatch being a TypeError.
InstructionResult typed_arith_instruction(VM& vm, OpCode op, Value left, Value right);

// `x = x + t` where `left`, the word of local `local`, names a str (or list) that nothing else
// holds (no other word, no other Python reference) and `right` names one of the same type: the
// object is extended where it is, as its only holder cannot tell. The local keeps its word, so
// the Add and the StoreLocal that follows are done together: the append and the release of the
// operand's reference to `left` and of `right` take one visit to the table, and nothing is
// pushed (Done: the caller steps over the StoreLocal). With `local` false, `left` is a
// temporary only the operand stack holds (the sum of an earlier `+`, say): Done leaves its word
// naming the sum, for the caller to push. Unchanged, with nothing consumed, in every other
// case. Failed: the append ran out of memory, the error is set and nothing is consumed;
// append_failed makes the error.
enum class LocalAppend : uint8_t { Unchanged, Done, Failed };
inline LocalAppend append_in_place(Value left, Value right, bool local) {
  PyRef freed;  // the tail's object when the append gave back its last handle; dropped on return
  switch (object_table().append_to_sole(left.index(), right.index(), local, freed)) {
    case ObjectTable::Append::Done:
      return LocalAppend::Done;
    case ObjectTable::Append::Unchanged:
      return LocalAppend::Unchanged;
    case ObjectTable::Append::Failed:
      break;
  }
  return LocalAppend::Failed;
}
// The str is gone: a local (`local` names its slot) is left nil, and the operands are released.
[[gnu::cold]] VMError append_failed(VM& vm, Frame& frame, std::optional<uint32_t> local, Value left, Value right);

}  // namespace velmor::vm
