// Small shape tests over IR nodes that the semantic stages share.
#pragma once

#include <string>

#include "core/ir/ir.h"

namespace velmor::semantic {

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

}  // namespace velmor::semantic
