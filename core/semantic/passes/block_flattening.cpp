// block_flattening: the fourth pass. A block statement directly inside a block, or directly in
// the program, is replaced by its statements when none of them declares a name; a block that
// declares one stays, so every name keeps its scope. One level is spliced per node; blocks that
// are operands of other constructs (loop, function and branch bodies) are never spliced away.
#include "core/semantic/ir_shapes.h"
#include "core/semantic/passes/binding_predicates.h"
#include "core/semantic/passes/map_ir_children.h"
#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

bool splicable_block(const IR& statement) {
  return is_op(statement, IROpCode::OpBlock) && !block_declares_binding(statement);
}

// The nested blocks' keyword arguments and spans are dropped with them.
void splice_nested_blocks(ir::NodeList& statements) {
  bool any_block = false;
  for (const IR& s : statements) any_block = any_block || is_op(s, IROpCode::OpBlock);
  if (!any_block) return;
  ir::NodeList out;
  out.reserve(statements.size());
  bool spliced = false;
  for (IR& s : statements) {
    if (splicable_block(s)) {
      for (IR& inner : s.op().args) out.push_back(std::move(inner));
      spliced = true;
    } else {
      out.push_back(std::move(s));
    }
  }
  statements = std::move(out);
  if (spliced) note_rewrite();
}

[[gnu::noinline]] void flatten_rules(IR& node) {
  if (node.is(IRKind::Program)) {
    splice_nested_blocks(node.list());
  } else if (is_op(node, IROpCode::OpBlock)) {
    splice_nested_blocks(node.op().args);
  }
}

}  // namespace

bool block_flattening_may_rewrite(const IR& node) {
  const ir::NodeList* statements = nullptr;
  if (node.is(IRKind::Program)) {
    statements = &node.list();
  } else if (is_op(node, IROpCode::OpBlock)) {
    statements = &node.op().args;
  } else {
    return false;
  }
  for (const IR& s : *statements) {
    if (is_op(s, IROpCode::OpBlock)) return true;
  }
  return false;
}

IR BlockFlatteningPass::run(IR tree) const {
  return edit_bottom_up<flatten_rules, IRKind::Program, IRKind::Op>(std::move(tree));
}

}  // namespace velmor::semantic
