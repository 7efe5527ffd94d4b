// blunt_code: the first pass. It removes the most obvious redundancy the transforms leave:
// a negated equality between literals, and/or over two Bool literals, and an if whose first
// condition is a literal. It must never move a body that declares names into a standalone block
// (which would scope them), and never rewrite an equality whose operands might be user values.
#include "core/semantic/passes/passes.h"

#include "core/semantic/ir_shapes.h"
#include "core/semantic/passes/binding_predicates.h"
#include "core/semantic/passes/literal_truthiness.h"
#include "core/semantic/passes/map_ir_children.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// Operands whose == and != are exact negations of each other. A struct may define op_eq alone
// (and != never calls it), and a Python object's __ne__ need not negate __eq__ or return a bool,
// so only native literal values qualify. Decimal literals are Python objects.
bool has_native_equality(const IR& node) {
  return ir::is_literal_kind(node.kind()) && node.kind() != IRKind::Decimal;
}

// not (a == b) -> a != b and not (a != b) -> a == b, with the inner comparison's span. The
// node is consumed, so the inner comparison's parts move instead of being copied.
IR blunt_not(IR node) {
  ir::OpNode& op = node.op();
  if (op.args.empty() || !op.args[0].is(IRKind::Op)) return node;
  ir::OpNode& inner = op.args[0].op();
  if (inner.opcode != IROpCode::Eq && inner.opcode != IROpCode::Ne) return node;
  if (inner.args.size() < 2 || !has_native_equality(inner.args[0]) || !has_native_equality(inner.args[1])) {
    return node;
  }
  inner.opcode = inner.opcode == IROpCode::Eq ? IROpCode::Ne : IROpCode::Eq;
  note_rewrite();
  return std::move(op.args[0]);
}

IR blunt_bool_pair(IR node, bool is_and) {
  const ir::NodeList& args = node.op().args;
  if (args.size() < 2 || !args[0].is(IRKind::Bool) || !args[1].is(IRKind::Bool)) return node;
  bool a = args[0].bool_value();
  bool b = args[1].bool_value();
  note_rewrite();
  return ir::make_bool(is_and ? (a && b) : (a || b));
}

IR blunt_if(IR node) {
  ir::NodeList& args = node.op().args;
  if (args.empty() || !is_sequence(args[0])) return node;
  ir::NodeList& branches = args[0].list();
  if (branches.empty() || !branches[0].is(IRKind::Tuple) || branches[0].list().size() < 2) return node;
  auto truth = literal_truthiness(branches[0].list()[0]);
  if (!truth) return node;
  if (*truth) {
    IR& body = branches[0].list()[1];
    if (block_declares_binding(body)) return node;
    note_rewrite();
    return std::move(body);
  }
  if (branches.size() == 1) {
    if (args.size() == 1) {
      note_rewrite();
      return ir::make_none();
    }
    if (block_declares_binding(args[1])) return node;
    note_rewrite();
    return std::move(args[1]);
  }
  ir::OpNode rest;
  rest.opcode = IROpCode::OpIf;
  ir::NodeList remaining(std::make_move_iterator(branches.begin() + 1), std::make_move_iterator(branches.end()));
  rest.args.push_back(ir::make_tuple(std::move(remaining)));
  if (args.size() >= 2) rest.args.push_back(std::move(args[1]));
  note_rewrite();
  return ir::make_op(std::move(rest));
}

[[gnu::noinline]] void blunt_rules(IR& node) {
  if (!node.is(IRKind::Op)) return;
  switch (node.op().opcode) {
    case IROpCode::Not: node = blunt_not(std::move(node)); return;
    case IROpCode::And: node = blunt_bool_pair(std::move(node), true); return;
    case IROpCode::Or: node = blunt_bool_pair(std::move(node), false); return;
    case IROpCode::OpIf: node = blunt_if(std::move(node)); return;
    default: return;
  }
}

}  // namespace

bool blunt_code_may_rewrite(const IR& node) {
  if (!node.is(IRKind::Op)) return false;
  const ir::NodeList& args = node.op().args;
  switch (node.op().opcode) {
    case IROpCode::Not: {
      if (args.empty() || !args[0].is(IRKind::Op)) return false;
      const ir::OpNode& inner = args[0].op();
      return (inner.opcode == IROpCode::Eq || inner.opcode == IROpCode::Ne) && inner.args.size() >= 2 &&
             has_native_equality(inner.args[0]) && has_native_equality(inner.args[1]);
    }
    case IROpCode::And:
    case IROpCode::Or: return args.size() >= 2 && args[0].is(IRKind::Bool) && args[1].is(IRKind::Bool);
    case IROpCode::OpIf: {
      // Whatever the bodies declare: a literal first condition is enough to be looked at.
      if (args.empty() || !is_sequence(args[0])) return false;
      const ir::NodeList& branches = args[0].list();
      return !branches.empty() && branches[0].is(IRKind::Tuple) && branches[0].list().size() >= 2 &&
             literal_truthiness(branches[0].list()[0]).has_value();
    }
    default: return false;
  }
}

IR BluntCodePass::run(IR tree) const { return edit_bottom_up<blunt_rules, IRKind::Op>(std::move(tree)); }

}  // namespace velmor::semantic
