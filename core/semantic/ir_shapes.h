// Small shape tests over IR nodes that the semantic stages share.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <variant>

#include "core/ir/ir.h"

namespace velmor::semantic {

// The elements of a List, Tuple, Program or Set, read through the variant's own index: the
// walks ask for them at nearly every other node, and IR::list answers out of line. Any other
// kind is IR::list's to answer.
inline const ir::NodeList& elements(const ir::IR& node) {
  using K = ir::IRKind;
  const ir::IR::Storage& storage = node.storage();
  switch (node.kind()) {
    case K::List: return *std::get_if<static_cast<std::size_t>(K::List)>(&storage);
    case K::Tuple: return *std::get_if<static_cast<std::size_t>(K::Tuple)>(&storage);
    case K::Program: return *std::get_if<static_cast<std::size_t>(K::Program)>(&storage);
    case K::Set: return *std::get_if<static_cast<std::size_t>(K::Set)>(&storage);
    default: return node.list();
  }
}

// Whether a parameter's or a target's name text is "*", the mark of a rest parameter or a
// starred target: a test of one byte, where a comparison with the literal cost a call and a
// strlen for every parameter the stages read.
inline bool is_star_name(std::string_view text) { return text.size() == 1 && text[0] == '*'; }

inline bool is_op(const ir::IR& node, ir::IROpCode code) {
  return node.is(ir::IRKind::Op) && node.op().opcode == code;
}

// A List or a Tuple: the two sequence shapes the transforms use for branch, case and parameter
// lists.
inline bool is_sequence(const ir::IR& node) { return node.is(ir::IRKind::List) || node.is(ir::IRKind::Tuple); }

// The name of an Identifier or a Ref, else nullptr.
inline const std::string* plain_name(const ir::IR& node) {
  if (node.is(ir::IRKind::Identifier)) return &node.text();
  if (node.is(ir::IRKind::Ref)) return &node.ref().name;
  return nullptr;
}

// The name of an assignment target that is a List or Tuple of exactly one Identifier or Ref (the
// shape of `x = value`), else nullptr.
inline const std::string* single_target_name(const ir::IR& target) {
  if (!is_sequence(target) || elements(target).size() != 1) return nullptr;
  return plain_name(elements(target)[0]);
}

// An Op building a list, tuple, set or dict from its elements: the checks let such a literal's
// elements be subtypes of the declared element type, which a variable's elements may not be.
inline bool is_collection_literal(const ir::IR& node) {
  if (!node.is(ir::IRKind::Op)) return false;
  switch (node.op().opcode) {
    case ir::IROpCode::ListLiteral:
    case ir::IROpCode::TupleLiteral:
    case ir::IROpCode::SetLiteral:
    case ir::IROpCode::DictLiteral:
      return true;
    default:
      return false;
  }
}

}  // namespace velmor::semantic
