// Expression constructs of the pure compiler. Operand-shape errors are reported before or after
// compiling earlier operands exactly where the construct reads them; instructions already
// emitted stay in the abandoned state, since the whole compilation fails.
#include "engine/compiler/collections.h"

#include <optional>
#include <string_view>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/ir_shapes.h"

namespace velmor::engine {

namespace expr_detail {

CompileStatus compile(PureCompiler& c, const ir::IR& node) { return pure_compile_node(c, node); }

// The two operands of And, Or and NullCoalesce: exactly two, or one list or tuple of exactly two.
CompileResult<std::pair<const ir::IR*, const ir::IR*>> two_operands(const ir::NodeList& operands) {
  if (operands.size() == 2) return std::make_pair(&operands[0], &operands[1]);
  if (operands.size() == 1)
    if (const ir::NodeList* pair = shapes::list_or_tuple(operands[0]); pair && pair->size() == 2)
      return std::make_pair(&(*pair)[0], &(*pair)[1]);
  return compile_error(CompileErrorKind::ValueError, msg::kRequiresTwoOperands);
}

// a; ToBool; jump → L; b; ToBool; L:
CompileStatus short_circuit(PureCompiler& c, vm::OpCode jump, const ir::NodeList& operands) {
  auto ab = two_operands(operands);
  if (!ab) return tl::unexpected(std::move(ab.error()));
  auto& s = c.state;
  if (auto r = compile(c, *ab->first); !r) return r;
  vm::emit(s, vm::OpCode::ToBool);
  uint64_t j = vm::emit(s, jump);
  if (auto r = compile(c, *ab->second); !r) return r;
  vm::emit(s, vm::OpCode::ToBool);
  vm::patch_jump(s, j);
  return {};
}

}  // namespace expr_detail

CompileStatus pure_compile_binary(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  if (operands.empty()) return compile_error(CompileErrorKind::ValueError, msg::kBinaryArity);
  const ir::IR* left = nullptr;
  const ir::IR* right = nullptr;
  if (operands.size() == 1) {
    const ir::NodeList* pair = shapes::list_or_tuple(operands[0]);
    if (!pair || pair->size() < 2) return compile_error(CompileErrorKind::ValueError, msg::kInvalidBinaryArgs);
    left = &(*pair)[0];
    right = &(*pair)[1];
  } else {
    left = &operands[0];
    right = &operands[1];
  }
  if (auto r = expr_detail::compile(c, *left); !r) return r;
  if (auto r = expr_detail::compile(c, *right); !r) return r;
  vm::emit(c.state, op);
  return {};
}

CompileStatus pure_compile_unary(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  if (operands.empty()) return compile_error(CompileErrorKind::ValueError, msg::kUnaryArity);
  if (auto r = expr_detail::compile(c, operands[0]); !r) return r;
  vm::emit(c.state, op);
  return {};
}

CompileStatus pure_compile_and(PureCompiler& c, const ir::NodeList& operands) {
  return expr_detail::short_circuit(c, vm::OpCode::JumpIfFalseOrPop, operands);
}

CompileStatus pure_compile_or(PureCompiler& c, const ir::NodeList& operands) {
  return expr_detail::short_circuit(c, vm::OpCode::JumpIfTrueOrPop, operands);
}

// Neither value is converted to bool: the result is a or b unchanged.
CompileStatus pure_compile_null_coalesce(PureCompiler& c, const ir::NodeList& operands) {
  auto ab = expr_detail::two_operands(operands);
  if (!ab) return tl::unexpected(std::move(ab.error()));
  if (auto r = expr_detail::compile(c, *ab->first); !r) return r;
  uint64_t j = vm::emit(c.state, vm::OpCode::JumpIfNotNoneOrPop);
  if (auto r = expr_detail::compile(c, *ab->second); !r) return r;
  vm::patch_jump(c.state, j);
  return {};
}

CompileStatus pure_compile_getattr(PureCompiler& c, const ir::NodeList& operands) {
  if (auto r = shapes::require_args("getattr", 2, operands.size()); !r) return r;
  if (auto r = expr_detail::compile(c, operands[0]); !r) return r;
  auto name = shapes::name_text(operands[1]);
  if (!name) return compile_error(CompileErrorKind::TypeError, msg::kExpectedString);
  vm::emit(c.state, vm::OpCode::GetAttr, vm::intern_name(c.state, *name));
  return {};
}

CompileStatus pure_compile_setattr(PureCompiler& c, const ir::NodeList& operands) {
  if (auto r = shapes::require_args("setattr", 3, operands.size()); !r) return r;
  if (auto r = expr_detail::compile(c, operands[0]); !r) return r;
  if (auto r = expr_detail::compile(c, operands[2]); !r) return r;
  auto name = shapes::name_text(operands[1]);
  if (!name) return compile_error(CompileErrorKind::TypeError, msg::kExpectedString);
  vm::emit(c.state, vm::OpCode::SetAttr, vm::intern_name(c.state, *name));
  return {};
}

// A Slice key pushes its three parts for GetItem 1 rather than building a slice object.
CompileStatus pure_compile_getitem(PureCompiler& c, const ir::NodeList& operands) {
  if (auto r = shapes::require_args("getitem", 2, operands.size()); !r) return r;
  if (auto r = expr_detail::compile(c, operands[0]); !r) return r;
  const ir::IR& key = operands[1];
  if (key.is(ir::IRKind::Slice)) {
    const ir::SliceNode& sl = key.slice();
    for (const ir::IR* part : {&sl.start, &sl.stop, &sl.step})
      if (auto r = expr_detail::compile(c, *part); !r) return r;
    vm::emit(c.state, vm::OpCode::GetItem, vm::args::kGetItemSliceParts);
    return {};
  }
  if (auto r = expr_detail::compile(c, key); !r) return r;
  vm::emit(c.state, vm::OpCode::GetItem, vm::args::kGetItemKey);
  return {};
}

CompileStatus pure_compile_setitem(PureCompiler& c, const ir::NodeList& operands) {
  if (auto r = shapes::require_args("setitem", 3, operands.size()); !r) return r;
  for (size_t i = 0; i < 3; ++i)
    if (auto r = expr_detail::compile(c, operands[i]); !r) return r;
  vm::emit(c.state, vm::OpCode::SetItem);
  return {};
}

CompileStatus pure_compile_slice_op(PureCompiler& c, const ir::NodeList& operands) {
  for (const ir::IR& part : operands)
    if (auto r = expr_detail::compile(c, part); !r) return r;
  vm::emit(c.state, vm::OpCode::BuildSlice, static_cast<uint32_t>(operands.size()));
  return {};
}

CompileStatus pure_compile_collection(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands) {
  for (const ir::IR& item : operands)
    if (auto r = expr_detail::compile(c, item); !r) return r;
  vm::emit(c.state, op, static_cast<uint32_t>(operands.size()));
  return {};
}

CompileStatus pure_compile_dict_literal(PureCompiler& c, const ir::NodeList& operands) {
  for (const ir::IR& entry : operands) {
    const ir::NodeList* pair = shapes::list_or_tuple(entry);
    if (!pair) return compile_error(CompileErrorKind::TypeError, msg::kDictEntryPair);
    if (pair->size() < 2) return compile_error(CompileErrorKind::TypeError, msg::kDictEntryTwoElements);
    if (auto r = expr_detail::compile(c, (*pair)[0]); !r) return r;
    if (auto r = expr_detail::compile(c, (*pair)[1]); !r) return r;
  }
  vm::emit(c.state, vm::OpCode::BuildDict, static_cast<uint32_t>(operands.size()));
  return {};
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

void emit_type_check(PureCompiler& c, const vm::TypeAnnotation& a) {
  auto& s = c.state;
  switch (a.kind) {
    case vm::AnnotationKind::Unknown:
      return;
    case vm::AnnotationKind::Builtin:
      vm::emit(s, vm::OpCode::CheckType, a.number);
      return;
    case vm::AnnotationKind::Named:
      vm::emit(s, vm::OpCode::CheckNominal, vm::intern_name(s, a.name));
      return;
    case vm::AnnotationKind::Union:
      s.union_members.push_back(a.args);
      vm::emit(s, vm::OpCode::CheckUnion, static_cast<uint32_t>(s.union_members.size() - 1));
      return;
    case vm::AnnotationKind::Composite:
      s.composite_annotations.push_back(a);
      vm::emit(s, vm::OpCode::CheckComposite, static_cast<uint32_t>(s.composite_annotations.size() - 1));
      return;
    case vm::AnnotationKind::Generic:
      s.generic_annotations.push_back(a);
      vm::emit(s, vm::OpCode::CheckGeneric, static_cast<uint32_t>(s.generic_annotations.size() - 1));
      return;
    case vm::AnnotationKind::Callable:
      vm::emit(s, vm::OpCode::CheckCallable, a.number);
      return;
    case vm::AnnotationKind::TypeParam:
      return;  // never parsed from a parameter's annotation
  }
}

CompileStatus pure_compile_check_return(PureCompiler& c, const ir::NodeList& operands) {
  if (operands.empty()) return compile_error(CompileErrorKind::SyntaxError, msg::kCheckReturnWithoutCall);
  if (auto r = expr_detail::compile(c, operands[0]); !r) return r;
  if (operands.size() == 1 || !operands[1].is(ir::IRKind::String))
    return compile_error(CompileErrorKind::SyntaxError, msg::kCheckReturnWithoutAnnotation);
  emit_type_check(c, vm::parse_type_annotation(operands[1].text()));
  return {};
}

}  // namespace velmor::engine
