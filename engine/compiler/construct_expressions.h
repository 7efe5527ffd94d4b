// Operators, short-circuit operators, attribute and item access, slices, collection displays and
// the return-type check of a call, written once for both compilers (construct_ops.h). Each
// leaves exactly one value on the stack, except SetAttr and SetItem, which leave none. How an
// operand list is read (two operands or one pair of them, the name of an attribute, a dict entry,
// an annotation text) and what a malformed one reports are the reader's; the code is the same.
//
// Dialect: a reader whose slice_key_parts answers for a Slice key compiles a slice read as the
// three parts and GetItem 1; the other builds the slice object and uses GetItem 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/ir/ir.h"
#include "core/vm/compiler_core.h"
#include "core/vm/instruction_args.h"
#include "core/vm/type_annotation.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

template <class C, class N>
StatusOf<C> compile_each(C& c, const N& nodes) {
  for (const auto& n : nodes)
    if (auto r = Ops<C>::compile_node(c, node_of(n)); !r) return r;
  return {};
}

template <class C>
StatusOf<C> compile_binary(C& c, vm::OpCode op, const NodesOf<C>& operands) {
  auto sides = Ops<C>::binary_operands(operands);
  if (!sides) return pass(std::move(sides.error()));
  if (auto r = Ops<C>::compile_node(c, node_of(sides->first)); !r) return r;
  if (auto r = Ops<C>::compile_node(c, node_of(sides->second)); !r) return r;
  vm::emit(Ops<C>::state(c), op);
  return {};
}

template <class C>
StatusOf<C> compile_unary(C& c, vm::OpCode op, const NodesOf<C>& operands) {
  if (operands.size() == 0) return fail<C>(CompileErrorKind::ValueError, msg::kUnaryArity);
  if (auto r = Ops<C>::compile_node(c, operands[0]); !r) return r;
  vm::emit(Ops<C>::state(c), op);
  return {};
}

// And, Or: a; ToBool; jump → L; b; ToBool; L:. NullCoalesce leaves both values as they are: the
// result is a or b unchanged.
template <class C>
StatusOf<C> compile_short_circuit(C& c, ir::IROpCode which, const NodesOf<C>& operands) {
  auto sides = Ops<C>::short_circuit_operands(which, operands);
  if (!sides) return pass(std::move(sides.error()));
  auto& s = Ops<C>::state(c);
  const bool coalesce = which == ir::IROpCode::NullCoalesce;
  if (auto r = Ops<C>::compile_node(c, node_of(sides->first)); !r) return r;
  if (!coalesce) vm::emit(s, vm::OpCode::ToBool);
  const uint64_t jump = vm::emit(s, coalesce                       ? vm::OpCode::JumpIfNotNoneOrPop
                                    : which == ir::IROpCode::And ? vm::OpCode::JumpIfFalseOrPop
                                                                   : vm::OpCode::JumpIfTrueOrPop);
  if (auto r = Ops<C>::compile_node(c, node_of(sides->second)); !r) return r;
  if (!coalesce) vm::emit(s, vm::OpCode::ToBool);
  vm::patch_jump(s, jump);
  return {};
}

// GetAttr [object, name]; SetAttr [object, name, value].
template <class C>
StatusOf<C> compile_attribute(C& c, ir::IROpCode which, const NodesOf<C>& operands) {
  const bool store = which == ir::IROpCode::SetAttr;
  if (auto r = Ops<C>::require_access_operands(which, store ? 3 : 2, operands.size()); !r) return r;
  auto& s = Ops<C>::state(c);
  if (auto r = Ops<C>::compile_node(c, operands[0]); !r) return r;
  if (store)
    if (auto r = Ops<C>::compile_node(c, operands[2]); !r) return r;
  auto name = Ops<C>::attribute_name(operands[1]);
  if (!name) return pass(std::move(name.error()));
  vm::emit(s, store ? vm::OpCode::SetAttr : vm::OpCode::GetAttr, vm::intern_name(s, *name));
  return {};
}

// GetItem [object, key]; SetItem [object, key, value].
template <class C>
StatusOf<C> compile_item(C& c, ir::IROpCode which, const NodesOf<C>& operands) {
  const bool store = which == ir::IROpCode::SetItem;
  if (auto r = Ops<C>::require_access_operands(which, store ? 3 : 2, operands.size()); !r) return r;
  auto& s = Ops<C>::state(c);
  if (store) {
    for (size_t i = 0; i < 3; ++i)
      if (auto r = Ops<C>::compile_node(c, operands[i]); !r) return r;
    vm::emit(s, vm::OpCode::SetItem);
    return {};
  }
  if (auto r = Ops<C>::compile_node(c, operands[0]); !r) return r;
  if (auto parts = Ops<C>::slice_key_parts(operands[1])) {
    if (auto r = compile_each(c, *parts); !r) return r;
    vm::emit(s, vm::OpCode::GetItem, vm::args::kGetItemSliceParts);
    return {};
  }
  if (auto r = Ops<C>::compile_node(c, operands[1]); !r) return r;
  vm::emit(s, vm::OpCode::GetItem, vm::args::kGetItemKey);
  return {};
}

// Slice parts, and list, tuple and set displays: every operand, then the build of that many.
template <class C>
StatusOf<C> compile_build(C& c, vm::OpCode build, const NodesOf<C>& operands) {
  if (auto r = compile_each(c, operands); !r) return r;
  vm::emit(Ops<C>::state(c), build, static_cast<uint32_t>(operands.size()));
  return {};
}

// A dict display: each entry a [key, value] pair.
template <class C>
StatusOf<C> compile_dict_display(C& c, const NodesOf<C>& entries) {
  for (const NodeOf<C>& entry : entries) {
    auto pair = Ops<C>::dict_entry(entry);
    if (!pair) return pass(std::move(pair.error()));
    if (auto r = Ops<C>::compile_node(c, node_of(pair->first)); !r) return r;
    if (auto r = Ops<C>::compile_node(c, node_of(pair->second)); !r) return r;
  }
  vm::emit(Ops<C>::state(c), vm::OpCode::BuildDict, static_cast<uint32_t>(entries.size()));
  return {};
}

// CheckReturn [call, annotation text]: the call, then the check of its value.
template <class C>
StatusOf<C> compile_check_return(C& c, const NodesOf<C>& operands) {
  if (operands.size() == 0) return fail<C>(CompileErrorKind::SyntaxError, msg::kCheckReturnWithoutCall);
  if (auto r = Ops<C>::compile_node(c, operands[0]); !r) return r;
  if (operands.size() == 1) return fail<C>(CompileErrorKind::SyntaxError, msg::kCheckReturnWithoutAnnotation);
  auto text = Ops<C>::annotation_text(operands[1]);
  if (!text) return pass(std::move(text.error()));
  if (!*text) return fail<C>(CompileErrorKind::SyntaxError, msg::kCheckReturnWithoutAnnotation);
  vm::emit_type_check(Ops<C>::state(c), vm::parse_type_annotation(**text));
  return {};
}

}  // namespace velmor::engine::constructs
