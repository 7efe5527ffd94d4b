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
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/pure_construct_ops.h"

namespace velmor::engine {

namespace expr_detail {

CompileStatus compile(PureCompiler& c, const ir::IR& node) { return pure_compile_node(c, node); }

}  // namespace expr_detail

CompileStatus pure_compile_binary(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  return constructs::compile_binary(c, op, operands);
}
CompileStatus pure_compile_unary(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  return constructs::compile_unary(c, op, operands);
}
CompileStatus pure_compile_and(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_short_circuit(c, ir::IROpCode::And, operands);
}
CompileStatus pure_compile_or(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_short_circuit(c, ir::IROpCode::Or, operands);
}
CompileStatus pure_compile_null_coalesce(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_short_circuit(c, ir::IROpCode::NullCoalesce, operands);
}
CompileStatus pure_compile_getattr(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_attribute(c, ir::IROpCode::GetAttr, operands);
}
CompileStatus pure_compile_setattr(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_attribute(c, ir::IROpCode::SetAttr, operands);
}
CompileStatus pure_compile_getitem(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_item(c, ir::IROpCode::GetItem, operands);
}
CompileStatus pure_compile_setitem(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_item(c, ir::IROpCode::SetItem, operands);
}
CompileStatus pure_compile_slice_op(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_build(c, vm::OpCode::BuildSlice, operands);
}
CompileStatus pure_compile_collection(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  return constructs::compile_build(c, op, operands);
}
CompileStatus pure_compile_dict_literal(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_dict_display(c, operands);
}

// Text pieces are String nodes, formatted values are Tuple nodes [expression, conversion, spec];
// anything else is skipped and not counted.
CompileStatus pure_compile_fstring(PureCompiler& c, const ir::NodeList& operands) {
  auto& s = c.state;
  uint32_t pieces = 0;
  for (const ir::IR& part : operands) {
    if (part.is(ir::IRKind::String)) {
      vm::emit(s, vm::OpCode::LoadConst, pure_str_constant(c, part.text()));
      ++pieces;
      continue;
    }
    if (!part.is(ir::IRKind::Tuple)) continue;
    const ir::NodeList& elems = part.list();
    if (elems.size() < 2) return compile_error(CompileErrorKind::SyntaxError, msg::kMalformedFstringPart, elems.size());
    int64_t conversion = elems[1].is(ir::IRKind::Int) ? elems[1].int_value() : 0;
    if (auto r = expr_detail::compile(c, elems[0]); !r) return r;
    bool has_spec = false;
    if (elems.size() > 2 && !elems[2].is(ir::IRKind::None)) {
      if (!elems[2].is(ir::IRKind::String)) return compile_error(CompileErrorKind::SyntaxError, msg::kFstringSpecNotLiteral);
      vm::emit(s, vm::OpCode::LoadConst, pure_str_constant(c, elems[2].text()));
      has_spec = true;
    }
    auto arg = vm::args::format_value(conversion, has_spec);
    if (!arg) return compile_error(CompileErrorKind::SyntaxError, msg::kFstringConversion, conversion);
    vm::emit(s, vm::OpCode::FormatValue, *arg);
    ++pieces;
  }
  if (pieces == 0) {
    vm::emit(s, vm::OpCode::LoadConst, pure_str_constant(c, ""));
  } else if (pieces >= 2) {
    vm::emit(s, vm::OpCode::BuildString, pieces);
  }
  return {};
}

CompileStatus pure_compile_broadcast_op(PureCompiler& c, const ir::NodeList& operands) {
  if (operands.size() < 4) return compile_error(CompileErrorKind::TypeError, msg::kBroadcastArity);
  uint32_t bits = 0;
  if (auto r = expr_detail::compile(c, operands[0]); !r) return r;
  if (auto r = expr_detail::compile(c, operands[1]); !r) return r;
  if (!operands[2].is(ir::IRKind::None)) {
    if (auto r = expr_detail::compile(c, operands[2]); !r) return r;
    bits |= vm::args::kBroadcastOperand;
  }
  if (operands[3].is(ir::IRKind::Bool) && operands[3].bool_value()) bits |= vm::args::kBroadcastFilter;
  vm::emit(c.state, vm::OpCode::Broadcast, bits);
  return {};
}

CompileStatus pure_compile_broadcast_node(PureCompiler& c, const ir::BroadcastNode& node) {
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
    vm::emit(c.state, vm::OpCode::Broadcast, kind | filter);
    return {};
  }
  if (auto r = expr_detail::compile(c, op); !r) return r;
  uint32_t bits = filter;
  if (node.operand) {
    if (auto r = expr_detail::compile(c, *node.operand); !r) return r;
    bits |= vm::args::kBroadcastOperand;
  }
  vm::emit(c.state, vm::OpCode::Broadcast, bits);
  return {};
}

CompileStatus pure_compile_nd(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  if (operands.empty()) {
    vm::emit(c.state, vm::OpCode::LoadConst, pure_nil_constant(c));
    return {};
  }
  if (auto r = expr_detail::compile(c, operands[0]); !r) return r;
  if (operands.size() == 1 || operands[1].is(ir::IRKind::None)) {
    vm::emit(c.state, op, vm::args::kNdOneOperand);
    return {};
  }
  if (auto r = expr_detail::compile(c, operands[1]); !r) return r;
  vm::emit(c.state, op, vm::args::kNdTwoOperands);
  return {};
}

void emit_type_check(PureCompiler& c, const vm::TypeAnnotation& a) { vm::emit_type_check(c.state, a); }

CompileStatus pure_compile_check_return(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_check_return(c, operands);
}

}  // namespace velmor::engine
