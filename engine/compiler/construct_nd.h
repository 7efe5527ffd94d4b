// The Broadcast, NdRecursion and NdMap operators given as Op nodes, and f-strings, written once
// for both compilers (construct_ops.h). Only operand order, instruction arguments and constants
// are fixed here; what the instructions do belongs to the VM and the ND engine.
//
// The reader says what a filter flag is (is_filter_flag), what an f-string piece is
// (fstring_piece: a text, a formatted value or nothing), what a text costs as a constant
// (text_constant), and how a formatted value's conversion is packed (format_value_arg: the pure
// compiler refuses a conversion the VM does not know).
#pragma once

#include <cstdint>
#include <optional>

#include "core/vm/compiler_core.h"
#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

// Operands: target, operator, operand or None, filter flag.
template <class C>
StatusOf<C> compile_broadcast(C& c, const NodesOf<C>& operands) {
  if (operands.size() < 4) return Ops<C>::fail(CompileErrorKind::TypeError, Ops<C>::broadcast_arity_text());
  uint32_t bits = Ops<C>::is_filter_flag(operands[3]) ? vm::args::kBroadcastFilter : 0;
  if (auto r = Ops<C>::compile_node(c, operands[0]); !r) return r;
  if (auto r = Ops<C>::compile_node(c, operands[1]); !r) return r;
  if (!Ops<C>::is_none(operands[2])) {
    if (auto r = Ops<C>::compile_node(c, operands[2]); !r) return r;
    bits |= vm::args::kBroadcastOperand;
  }
  vm::emit(Ops<C>::state(c), vm::OpCode::Broadcast, bits);
  return {};
}

// Operands: the function, and the argument or None. op: NdRecursion or NdMap.
template <class C>
StatusOf<C> compile_nd_operator(C& c, vm::OpCode op, const NodesOf<C>& operands) {
  auto& s = Ops<C>::state(c);
  if (operands.size() == 0) {
    emit_nil(c);
    return {};
  }
  if (auto r = Ops<C>::compile_node(c, operands[0]); !r) return r;
  if (operands.size() == 1 || Ops<C>::is_none(operands[1])) {
    vm::emit(s, op, vm::args::kNdOneOperand);
    return {};
  }
  if (auto r = Ops<C>::compile_node(c, operands[1]); !r) return r;
  vm::emit(s, op, vm::args::kNdTwoOperands);
  return {};
}

// Text pieces and formatted values [expression, conversion, spec] in order; other pieces are
// skipped and not counted. No piece at all is the empty string, one is itself, more are joined.
template <class C>
StatusOf<C> compile_fstring(C& c, const NodesOf<C>& operands) {
  auto& s = Ops<C>::state(c);
  uint32_t pieces = 0;
  for (const NodeOf<C>& part : operands) {
    auto piece = Ops<C>::fstring_piece(part);
    if (!piece) return pass(std::move(piece.error()));
    if (piece->text) {
      vm::emit(s, vm::OpCode::LoadConst, Ops<C>::text_constant(c, *piece->text));
      ++pieces;
      continue;
    }
    if (!piece->expression) continue;
    if (auto r = Ops<C>::compile_node(c, node_of(*piece->expression)); !r) return r;
    if (piece->spec) vm::emit(s, vm::OpCode::LoadConst, Ops<C>::text_constant(c, *piece->spec));
    auto arg = Ops<C>::format_value_arg(piece->conversion, piece->spec.has_value());
    if (!arg) return pass(std::move(arg.error()));
    vm::emit(s, vm::OpCode::FormatValue, *arg);
    ++pieces;
  }
  if (pieces == 0) {
    vm::emit(s, vm::OpCode::LoadConst, Ops<C>::text_constant(c, {}));
  } else if (pieces >= 2) {
    vm::emit(s, vm::OpCode::BuildString, pieces);
  }
  return {};
}

}  // namespace velmor::engine::constructs
