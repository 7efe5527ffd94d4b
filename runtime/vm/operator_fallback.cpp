/*
 * Sends a binary operator to the host's Python operator function, except when a struct operand
 * could supply the method, which ends in an error naming the opcode.
 */
#include "runtime/vm/operator_fallback.h"

#include <fmt/format.h>

#include "runtime/vm/vm_messages.h"

namespace velmor::vm {

tl::expected<Value, VMError> binary_operator_fallback(VM& vm, const host::HostHandle& host, OpCode op,
                                                      host::OperatorIndex index, MethodOperands methods,
                                                      Value left, Value right) {
  if (left.is(Tag::Struct) || (methods == MethodOperands::Both && right.is(Tag::Struct))) {
    release_vm_value(vm, left);
    release_vm_value(vm, right);
    return tl::unexpected(
        VMError::runtime_error(fmt::format(fmt::runtime(msg::kOperandsUnavailable), opcode_name(op))));
  }
  host::HostResult<Value> result = host.call_operator(static_cast<uint8_t>(index), left, right);
  // The host consumed the handle operands; the rest are still ours.
  if (!left.is(Tag::Handle)) release_vm_value(vm, left);
  // These releases run before the result is looked at, so a failed host call frees non-handle
  // operands as well.
  if (!right.is(Tag::Handle)) release_vm_value(vm, right);
  return result;
}

}  // namespace velmor::vm
