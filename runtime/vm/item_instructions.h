// GetItem (plain and slice form), SetItem, In and NotIn, Is and IsNot. Lists, tuples, dicts and
// sets held as handles are served directly from the Python C API when the key is a small int
// or a handle (no key object is made, no str is hashed again: Python caches a str's hash);
// everything else goes through the host's item and containment operations. A struct container
// answers In and NotIn through its op_in and op_not_in methods, entered like any operator
// method. Every popped operand is released exactly once, unless handed to a method's frame.
#pragma once

#include <cstdint>
#include <vector>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/call_instructions.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using ItemResult = tl::expected<void, VMError>;

// Argument 1: pops step, stop, start and the container; any other: the key and the container.
ItemResult get_item_instruction(VM& vm, OperandStack& stack, const host::HostHandle& host, uint32_t arg);
// Pops the value, the key and the container.
ItemResult set_item_instruction(VM& vm, OperandStack& stack, const host::HostHandle& host);
// In, NotIn: pops the container, then the item; pushes a bool, or enters the operator method.
CallResult membership_instruction(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op);

// ItemOfLocal, ItemOfLocalIndexed, LocalInLocal (see mark_fused_local_reads), while nothing
// observes instructions: the load and the instructions after it (the key's loads, the key's
// arithmetic, the GetItem, In or NotIn, and a ToBool right after In or NotIn) run in one step
// when the operands allow it, read straight from the frame's locals and constants without
// taking references. Returns how many
// instructions after the load it ran (counted, and `frame.ip` past them), or 0 when it ran
// nothing: the load then runs as the LoadLocal it stands for, and the rest one by one. The
// one step covers exact lists and tuples indexed by a small int in range and exact dicts,
// sets and frozensets at a Python object key; a failure in it (a dict key's own `__eq__` or
// `__hash__`) is the GetItem's or the In's, at its position. ItemOfLocal also stands for
// `d.get(k)` and `d.get(k, default)` with the key and default loaded right after the dict: one
// step for an exact dict, a handle or int key and a default that is its own answer.
tl::expected<uint32_t, VMError> fused_local_read(VM& vm, Frame& frame, const host::HostHandle& host, Instruction ins,
                                                 std::size_t ip);

// Is, IsNot: pops right, then left; pushes the identity (negated for IsNot).
inline void identity_instruction(VM& vm, OperandStack& stack, bool negate) {
  const Value right = stack.empty() ? kNil : stack.back();
  if (!stack.empty()) stack.pop_back();
  const Value left = stack.empty() ? kNil : stack.back();
  if (!stack.empty()) stack.pop_back();
  const bool same = value_is(left, right);
  if (value_detail::owns_reference(left)) release_vm_value(vm, left);
  if (value_detail::owns_reference(right)) release_vm_value(vm, right);
  stack.push_back(value_from_bool(same != negate));
}

}  // namespace velmor::vm
