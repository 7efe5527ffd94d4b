// dead_code_elimination: the last pass. It removes control flow decided by literals: if branches
// with literal conditions, while loops with a false literal condition, match cases with literal
// guards, and empty blocks. Statements after return, unused assignments and unused values stay
// for the compiler and the graph passes. As in blunt_code, a body that declares names is never
// turned into a standalone block, which would scope them.
#include "core/semantic/ir_shapes.h"
#include "core/semantic/passes/binding_predicates.h"
#include "core/semantic/passes/literal_truthiness.h"
#include "core/semantic/passes/map_ir_children.h"
#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

bool is_false_literal(const IR& node) {
  auto truth = literal_truthiness(node);
  return truth && !*truth;
}

bool is_true_literal(const IR& node) {
  auto truth = literal_truthiness(node);
  return truth && *truth;
}

IR eliminate_if(IR node) {
  ir::NodeList& args = node.op().args;
  if (args.empty() || !is_sequence(args[0])) return node;
  ir::NodeList& branches = args[0].list();
  if (!branches.empty() && branches[0].is(IRKind::Tuple) && branches[0].list().size() >= 2 &&
      is_true_literal(branches[0].list()[0])) {
    IR& body = branches[0].list()[1];
    if (block_declares_binding(body)) return node;
    note_rewrite();
    return std::move(body);
  }
  for (const IR& branch : branches) {
    if (!branch.is(IRKind::Tuple) || branch.list().empty() || !is_false_literal(branch.list()[0])) return node;
  }
  if (args.size() == 1) {
    note_rewrite();
    return ir::make_none();
  }
  if (block_declares_binding(args[1])) return node;
  note_rewrite();
  return std::move(args[1]);
}

IR eliminate_while(IR node) {
  const ir::NodeList& args = node.op().args;
  if (!args.empty() && is_false_literal(args[0])) {
    note_rewrite();
    return ir::make_none();
  }
  return node;
}

bool is_catch_all(const IR& pattern) { return pattern.is(IRKind::PatternVar) || pattern.is(IRKind::PatternWildcard); }

// What a match whose only case is an unguarded wildcard becomes: its body, after the subject for
// its effects unless the subject is a literal. Nothing when that would scope names the case
// declares: a case body shares the enclosing scope, a standalone block does not.
std::optional<IR> sequence_subject_and_body(IR& subject, IR& body) {
  if (is_literal(subject)) {
    if (block_declares_binding(body)) return std::nullopt;
    return std::move(body);
  }
  if (declares_binding(subject) || body_declares_binding(body)) return std::nullopt;
  ir::OpNode block;
  block.opcode = IROpCode::OpBlock;
  block.args.reserve(2);
  block.args.push_back(std::move(subject));
  block.args.push_back(std::move(body));
  return ir::make_op(std::move(block));
}

IR eliminate_match(IR node) {
  ir::OpNode& op = node.op();
  if (op.args.size() != 2 || !is_sequence(op.args[1])) return node;
  // The case list comes back as a Tuple: a List is a rewrite even when every case stays.
  const bool was_tuple = op.args[1].is(IRKind::Tuple);
  ir::NodeList& cases = op.args[1].list();
  ir::NodeList kept;
  bool altered = false;  // a case dropped or rewritten
  for (std::size_t i = 0; i < cases.size(); ++i) {
    IR& c = cases[i];
    if (!c.is(IRKind::Tuple) || c.list().size() <= 2) {
      kept.push_back(std::move(c));
      continue;
    }
    ir::NodeList& parts = c.list();
    bool stop = false;
    if (parts[1].is(IRKind::None)) {
      stop = is_catch_all(parts[0]);
      kept.push_back(std::move(c));
    } else if (is_false_literal(parts[1])) {
      altered = true;
      continue;
    } else if (is_true_literal(parts[1])) {
      altered = true;
      stop = is_catch_all(parts[0]);
      ir::NodeList unguarded;
      unguarded.reserve(3);
      unguarded.push_back(std::move(parts[0]));
      unguarded.push_back(ir::make_none());
      unguarded.push_back(std::move(parts[2]));
      kept.push_back(ir::make_tuple(std::move(unguarded)));
    } else {
      kept.push_back(std::move(c));
    }
    if (stop) {
      if (i + 1 < cases.size()) altered = true;
      break;
    }
  }
  if (kept.empty()) {
    // Every guard was false: the match keeps all its cases (none of them was moved from).
    op.args[1] = ir::make_tuple(std::move(cases));
    if (!was_tuple) note_rewrite();
    return node;
  }
  if (kept.size() == 1 && kept[0].is(IRKind::Tuple) && kept[0].list().size() > 2) {
    ir::NodeList& only = kept[0].list();
    if (only[1].is(IRKind::None) && only[0].is(IRKind::PatternWildcard)) {
      if (auto collapsed = sequence_subject_and_body(op.args[0], only[2])) {
        note_rewrite();
        return std::move(*collapsed);
      }
    }
  }
  op.args[1] = ir::make_tuple(std::move(kept));
  if (altered || !was_tuple) note_rewrite();
  return node;
}

[[gnu::noinline]] void dce_rules(IR& node) {
  if (!node.is(IRKind::Op)) return;
  switch (node.op().opcode) {
    case IROpCode::OpIf: node = eliminate_if(std::move(node)); return;
    case IROpCode::OpWhile: node = eliminate_while(std::move(node)); return;
    case IROpCode::OpMatch: node = eliminate_match(std::move(node)); return;
    case IROpCode::OpBlock:
      if (!node.op().args.empty()) return;
      note_rewrite();
      node = ir::make_none();
      return;
    default: return;
  }
}

}  // namespace

bool dead_code_elimination_may_rewrite(const IR& node) {
  if (!node.is(IRKind::Op)) return false;
  const ir::NodeList& args = node.op().args;
  switch (node.op().opcode) {
    case IROpCode::OpIf: {
      if (args.empty() || !is_sequence(args[0])) return false;
      const ir::NodeList& branches = args[0].list();
      // No branch at all is decided; otherwise both rules start from a literal first condition.
      if (branches.empty()) return true;
      return branches[0].is(IRKind::Tuple) && !branches[0].list().empty() &&
             literal_truthiness(branches[0].list()[0]).has_value();
    }
    case IROpCode::OpWhile: return !args.empty() && is_false_literal(args[0]);
    case IROpCode::OpMatch: {
      if (args.size() != 2 || !is_sequence(args[1])) return false;
      if (!args[1].is(IRKind::Tuple)) return true;
      const ir::NodeList& cases = args[1].list();
      for (std::size_t i = 0; i < cases.size(); ++i) {
        const IR& c = cases[i];
        if (!c.is(IRKind::Tuple) || c.list().size() <= 2) continue;
        const ir::NodeList& parts = c.list();
        if (!parts[1].is(IRKind::None)) {
          if (literal_truthiness(parts[1]).has_value()) return true;
          continue;
        }
        // An unguarded catch-all ends the cases: those after it go, and alone it collapses the
        // match.
        if (is_catch_all(parts[0])) return i + 1 < cases.size() || (i == 0 && parts[0].is(IRKind::PatternWildcard));
      }
      return false;
    }
    case IROpCode::OpBlock: return args.empty();
    default: return false;
  }
}

IR DeadCodeEliminationPass::run(IR tree) const { return edit_bottom_up<dce_rules, IRKind::Op>(std::move(tree)); }

}  // namespace velmor::semantic
