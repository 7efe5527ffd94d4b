// strength_reduction: the third pass. An And or Or of exactly two Bool literals becomes one Bool
// literal. Folding usually gets there first; this catches what it leaves in place.
#include "core/semantic/passes/map_ir_children.h"
#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

[[gnu::noinline]] void reduce_rules(IR& node) {
  if (!node.is(IRKind::Op)) return;
  const ir::OpNode& op = node.op();
  if (op.opcode != IROpCode::And && op.opcode != IROpCode::Or) return;
  if (op.args.size() != 2 || !op.args[0].is(IRKind::Bool) || !op.args[1].is(IRKind::Bool)) return;
  const bool a = op.args[0].bool_value();
  const bool b = op.args[1].bool_value();
  const bool value = op.opcode == IROpCode::And ? (a && b) : (a || b);
  note_rewrite();
  node = ir::make_bool(value);
}

}  // namespace

bool strength_reduction_may_rewrite(const IR& node) {
  if (!node.is(IRKind::Op)) return false;
  const ir::OpNode& op = node.op();
  return (op.opcode == IROpCode::And || op.opcode == IROpCode::Or) && op.args.size() == 2 &&
         op.args[0].is(IRKind::Bool) && op.args[1].is(IRKind::Bool);
}

IR StrengthReductionPass::run(IR tree) const { return edit_bottom_up<reduce_rules, IRKind::Op>(std::move(tree)); }

}  // namespace velmor::semantic
