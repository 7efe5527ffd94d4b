// The road of an operator instruction once native numbers have no answer: the user operator
// methods of struct operands, else Python's `operator` function through the host. Entering an
// operator method is a call like any other: the running frame waits on the VM's frame stack
// and the method runs in the same dispatch loop, so its return value lands on the caller's
// operand stack as the instruction's result. Operands are consumed on every path.
#pragma once

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/structs/struct_operators.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// Which operands are searched for a method. Both: the left operand's method, else the right
// operand's reflected one (arithmetic, bitwise, shifts). LeftOnly: the search happens only
// when the left operand is a struct instance, and then also covers the right operand's
// reflected method (comparisons and equality; a struct on the right alone is reached by
// Python through the struct's Python object).
enum class MethodOperands : uint8_t { Both, LeftOnly };

// The method serving `op` for these operands, in search order; nothing when no operand has
// one. Operands are borrowed.
std::optional<OperatorCall> find_operator_method(VM& vm, OpCode op, MethodOperands methods, Value left, Value right);
std::optional<OperatorCall> find_unary_operator_method(VM& vm, OpCode op, Value operand);

// Makes the method's frame the running one; the operands of the call become its first locals
// (extra operands beyond its locals are released). A RecursionError at the VM's call-depth
// limit releases the operands.
CallResult enter_operator_method(VM& vm, Frame& frame, OperatorCall&& call);

// The operator method, else host.call_operator(index, left, right) with the result pushed.
CallResult binary_operator_fallback(VM& vm, Frame& frame, const host::HostHandle& host, OpCode op,
                                    host::OperatorIndex index, MethodOperands methods, Value left, Value right);

// Python's answer alone, for callers that already know no operator method applies.
tl::expected<Value, VMError> python_binary_operator(VM& vm, Frame& frame, const host::HostHandle& host,
                                                    host::OperatorIndex index,
                                                    Value left, Value right);

}  // namespace velmor::vm
