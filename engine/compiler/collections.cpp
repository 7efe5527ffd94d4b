// Expression constructs of the pure compiler: the shared construct compilers
// (construct_expressions.h) over the IR reader, and f-strings, broadcast and ND operators.
// Operand-shape errors are reported before or after compiling earlier operands exactly where the
// construct reads them; instructions already emitted stay in the abandoned state, since the whole
// compilation fails.
#include "engine/compiler/collections.h"

#include <optional>
#include <string_view>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_expressions.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_nd.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/pure_construct_ops.h"

namespace velmor::engine {

namespace expr_detail {

// Short name for the dispatcher, so that pure_compile_broadcast_node can compile its sub-nodes
// with one call each.
CompileStatus compile(PureCompiler& c, const ir::IR& node) { return pure_compile_node(c, node); }

}  // namespace expr_detail

// The left operand is compiled before the right one and the instruction comes last. How the two
// sides are read from the list is left to the reader, so the list size is not tested here.
CompileStatus pure_compile_binary(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  return constructs::compile_binary(c, op, operands);
}
CompileStatus pure_compile_unary(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  return constructs::compile_unary(c, op, operands);
}
// ToBool follows each side, so the result is a boolean and not the operand itself. When the left
// side is false the jump skips the right side's code, ToBool included.
CompileStatus pure_compile_and(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_short_circuit(c, ir::IROpCode::And, operands);
}
CompileStatus pure_compile_or(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_short_circuit(c, ir::IROpCode::Or, operands);
}
// No ToBool is emitted here, because the test is for None and not for truth: with 0 on the left
// the jump is taken and 0 stays as the result, whatever the right side is.
CompileStatus pure_compile_null_coalesce(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_short_circuit(c, ir::IROpCode::NullCoalesce, operands);
}
CompileStatus pure_compile_getattr(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_attribute(c, ir::IROpCode::GetAttr, operands);
}
// The value, operand 2, is compiled before the name in operand 1 is read, so an error inside the
// value is reported ahead of a malformed name.
CompileStatus pure_compile_setattr(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_attribute(c, ir::IROpCode::SetAttr, operands);
}
// If the reader splits a Slice key into its parts, they are pushed separately and GetItem carries
// the slice-parts argument. Any other key is compiled as one value. The argument must agree with
// what was pushed.
CompileStatus pure_compile_getitem(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_item(c, ir::IROpCode::GetItem, operands);
}
CompileStatus pure_compile_setitem(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_item(c, ir::IROpCode::SetItem, operands);
}
CompileStatus pure_compile_slice_op(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_build(c, vm::OpCode::BuildSlice, operands);
}
// The operand count becomes the instruction's argument, so an empty display still emits its build,
// with 0.
CompileStatus pure_compile_collection(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  return constructs::compile_build(c, op, operands);
}
// BuildDict counts entries, not values: two entries push four values and emit BuildDict 2. Each
// entry's shape is checked just before that entry is compiled, so an error in an earlier entry is
// reported first.
CompileStatus pure_compile_dict_literal(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_dict_display(c, operands);
}

CompileStatus pure_compile_fstring(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_fstring(c, operands);
}

CompileStatus pure_compile_broadcast_op(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_broadcast(c, operands);
}

// Pushes the target, then the operator, then the operand if there is one, and ends with a single
// Broadcast whose argument bits describe what was pushed.
CompileStatus pure_compile_broadcast_node(PureCompiler& c, const ir::BroadcastNode& node) {
  // Worked out once because both forms below add this bit to their argument; a broadcast type
  // other than If leaves it at 0.
  const uint32_t filter = node.broadcast_type == ir::BroadcastType::If ? vm::args::kBroadcastFilter : 0;
  if (node.target)
    if (auto r = expr_detail::compile(c, *node.target); !r) return r;
  const ir::IR& op = node.operator_;
  if (op.is(ir::IRKind::Op) &&
      (op.op().opcode == ir::IROpCode::NdRecursion || op.op().opcode == ir::IROpCode::NdMap)) {
    // The ND function is pushed; the node's own operand takes no part in this form.
    if (!op.op().args.empty())
      if (auto r = expr_detail::compile(c, op.op().args[0]); !r) return r;
    uint32_t kind = op.op().opcode == ir::IROpCode::NdRecursion ? vm::args::kBroadcastNdRecursion
                                                                : vm::args::kBroadcastNdMap;
    // The kind tells Broadcast that an ND function was pushed in place of an ordinary operator.
    // Returning here keeps the general path from compiling the ND node as an expression of its
    // own.
    vm::emit(c.state(), vm::OpCode::Broadcast, kind | filter);
    return {};
  }
  if (auto r = expr_detail::compile(c, op); !r) return r;
  uint32_t bits = filter;
  if (node.operand) {
    if (auto r = expr_detail::compile(c, *node.operand); !r) return r;
    // Set only after the operand has been compiled, so the bit and the extra stack value go
    // together; one without the other would make the instruction misread the stack.
    bits |= vm::args::kBroadcastOperand;
  }
  vm::emit(c.state(), vm::OpCode::Broadcast, bits);
  return {};
}

CompileStatus pure_compile_nd(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  return constructs::compile_nd_operator(c, op, operands);
}

void emit_type_check(PureCompiler& c, const vm::TypeAnnotation& a) { vm::emit_type_check(c.state(), a); }

// The call is compiled before the annotation is looked at, so an error inside the call takes
// precedence over a missing annotation.
CompileStatus pure_compile_check_return(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_check_return(c, operands);
}

}  // namespace velmor::engine
