// strength_reduction: the third pass. An And or Or of exactly two Bool literals becomes one Bool
// literal. Folding usually gets there first; this catches what it leaves in place.
#include "core/semantic/passes/map_ir_children.h"
#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

[[gnu::noinline]] IR reduce_rules(IR node) {
  if (!node.is(IRKind::Op)) return node;
  const ir::OpNode& op = node.op();
  if (op.opcode != IROpCode::And && op.opcode != IROpCode::Or) return node;
  if (op.args.size() != 2 || !op.args[0].is(IRKind::Bool) || !op.args[1].is(IRKind::Bool)) return node;
  bool a = op.args[0].bool_value();
  bool b = op.args[1].bool_value();
  note_rewrite();
  return ir::make_bool(op.opcode == IROpCode::And ? (a && b) : (a || b));
}

}  // namespace

IR StrengthReductionPass::run(IR tree) const { return rewrite_bottom_up<reduce_rules, IRKind::Op>(std::move(tree)); }

}  // namespace velmor::semantic
