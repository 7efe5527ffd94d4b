// The road of a binary operator instruction once native numbers have no answer: the user
// operator methods of struct operands, else Python's `operator` function through the host.
// Both operands are consumed on every path.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "core/vm/opcode.h"
#include "runtime/host/host_ops.h"
#include "runtime/vm/value.h"
#include "runtime/vm/vm.h"
#include "runtime/vm/vm_error.h"

namespace velmor::vm {

// Which operands may supply an operator method: both (arithmetic, with the reflected method
// of the right operand) or only the left one (ordered comparisons, where a struct on the right
// alone is Python's business).
enum class MethodOperands : uint8_t { Both, LeftOnly };

// The result of host.call_operator(index, left, right), converted back. A struct operand that
// may supply a method needs the operator-method call, which this VM cannot make yet: it fails
// with an internal error naming the instruction instead of reaching Python under a different
// meaning.
tl::expected<Value, VMError> binary_operator_fallback(VM& vm, const host::HostHandle& host, OpCode op,
                                                      host::OperatorIndex index, MethodOperands methods,
                                                      Value left, Value right);

}  // namespace velmor::vm
