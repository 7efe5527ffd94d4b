// Finding operator methods. An instance that is not live in the registry, a type without the
// method, and a method that is not a VM function all answer "no method": the dispatch loop
// then goes on to the reflected method and to Python.
#include "runtime/structs/struct_operators.h"

#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry.h"

namespace velmor::vm {
namespace struct_operator_detail {

// Leaves args and argc at their defaults; the three wrappers below fill them in, because only they
// know the operand order.
std::optional<OperatorCall> find_call(structs::StructRegistry& registry, Value self, std::string_view method) {
  if (!self.is(Tag::Struct)) return std::nullopt;
  const structs::InstanceSlot* slot = registry.live_slot(self.index());
  if (!slot) return std::nullopt;
  PyRef callable = registry.find_method(slot->type_id, method);
  if (!callable || !is_vm_function(callable.get())) return std::nullopt;
  const VMFunctionObject* function = as_vm_function(callable.get());
  OperatorCall call;
  call.code = function->code;
  // Copying the shared_ptr lets the call keep the captured scope alive after the local callable
  // reference is gone.
  call.scope = function->scope;
  return call;
}

}  // namespace struct_operator_detail

// A fixed table that never consults a registry. The views point at string literals, so a result
// stays valid however long it is kept.
std::optional<OperatorMethodNames> operator_method_names(OpCode op) {
  switch (op) {
    case OpCode::Add: return OperatorMethodNames{"op_add", "op_add"};
    // Both sides share one name, so the method cannot tell from it which side its instance stood
    // on: 5 - s reaches op_sub as [s, 5].
    case OpCode::Sub: return OperatorMethodNames{"op_sub", "op_sub"};
    case OpCode::Mul: return OperatorMethodNames{"op_mul", "op_mul"};
    case OpCode::Div: return OperatorMethodNames{"op_div", "op_div"};
    case OpCode::FloorDiv: return OperatorMethodNames{"op_floordiv", "op_floordiv"};
    case OpCode::Mod: return OperatorMethodNames{"op_mod", "op_mod"};
    case OpCode::Pow: return OperatorMethodNames{"op_pow", "op_pow"};
    case OpCode::BAnd: return OperatorMethodNames{"op_band", "op_band"};
    case OpCode::BOr: return OperatorMethodNames{"op_bor", "op_bor"};
    case OpCode::BXor: return OperatorMethodNames{"op_bxor", "op_bxor"};
    case OpCode::LShift: return OperatorMethodNames{"op_lshift", "op_lshift"};
    case OpCode::RShift: return OperatorMethodNames{"op_rshift", "op_rshift"};
    case OpCode::Eq: return OperatorMethodNames{"op_eq", "op_eq"};
    case OpCode::Ne: return OperatorMethodNames{"op_ne", "op_ne"};
    // Swapping the operands turns the comparison round: 3 < s is answered by op_gt of s, called
    // with [s, 3].
    case OpCode::Lt: return OperatorMethodNames{"op_lt", "op_gt"};
    case OpCode::Le: return OperatorMethodNames{"op_le", "op_ge"};
    case OpCode::Gt: return OperatorMethodNames{"op_gt", "op_lt"};
    case OpCode::Ge: return OperatorMethodNames{"op_ge", "op_le"};
    // An empty reflected name means the right operand has no say. struct_reflected_op does not
    // test for it, so the caller has to.
    case OpCode::In: return OperatorMethodNames{"op_in", {}};
    case OpCode::NotIn: return OperatorMethodNames{"op_not_in", {}};
    case OpCode::Neg: return OperatorMethodNames{"op_neg", {}};
    case OpCode::Pos: return OperatorMethodNames{"op_pos", {}};
    case OpCode::BNot: return OperatorMethodNames{"op_bnot", {}};
    default: return std::nullopt;
  }
}

std::optional<OperatorCall> struct_binary_op(structs::StructRegistry& registry, Value a, Value b,
                                             std::string_view method) {
  auto call = struct_operator_detail::find_call(registry, a, method);
  if (call) {
    // No reference is taken on either operand here, so the caller must keep both alive until the
    // call has used them.
    call->args = {a, b};
    call->argc = 2;
  }
  return call;
}

// Only b is examined; a may be a value of any kind and is passed on as it is.
std::optional<OperatorCall> struct_reflected_op(structs::StructRegistry& registry, Value a, Value b,
                                                std::string_view method) {
  auto call = struct_operator_detail::find_call(registry, b, method);
  if (call) {
    call->args = {b, a};
    call->argc = 2;
  }
  return call;
}

std::optional<OperatorCall> struct_unary_op(structs::StructRegistry& registry, Value a, std::string_view method) {
  auto call = struct_operator_detail::find_call(registry, a, method);
  if (call) {
    // kNil merely fills the second place; argc tells the caller that one operand counts.
    call->args = {a, kNil};
    call->argc = 1;
  }
  return call;
}

}  // namespace velmor::vm
