// The settle test of the default pass manager: one read-only walk of a statement asks every
// pass whether its rules could rewrite some node of it. A statement no pass would touch is left
// out of the rounds (each of which walks the tree once per pass), so on a program where little
// or nothing folds the passes cost one walk instead of five. It must never call a statement
// settled that a pass would rewrite: each pass's question may err only towards yes.
#include <cstddef>
#include <vector>

#include "core/ir/ir_children.h"
#include "core/ir/ir_opcode.h"
#include "core/semantic/ir_shapes.h"
#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;

bool default_passes_may_rewrite(const IR& node) {
  // The passes apply their rules to Ops alone (block flattening also to a Program): any other
  // node is answered here rather than by five calls.
  if (node.is(ir::IRKind::Program)) return block_flattening_may_rewrite(node);
  if (!node.is(ir::IRKind::Op)) return false;
  switch (node.op().opcode) {
    // The opcodes some pass besides constant folding has a rule for (blunt code: Not, And, Or,
    // OpIf; strength reduction: And, Or; block flattening: OpBlock; dead code: OpIf, OpWhile,
    // OpMatch, OpBlock). Every other Op is asked of constant folding alone, which spares the
    // test four calls on nearly every node of a program.
    case ir::IROpCode::Not:
    case ir::IROpCode::And:
    case ir::IROpCode::Or:
    case ir::IROpCode::OpIf:
    case ir::IROpCode::OpWhile:
    case ir::IROpCode::OpMatch:
    case ir::IROpCode::OpBlock:
      return blunt_code_may_rewrite(node) || constant_folding_may_rewrite(node) ||
             strength_reduction_may_rewrite(node) || block_flattening_may_rewrite(node) ||
             dead_code_elimination_may_rewrite(node);
    default: {
      // Constant folding rewrites an Op of literal operands alone: most Ops are answered by
      // their first operand, with no call.
      const ir::NodeList& args = node.op().args;
      if (!args.empty() && !ir::is_literal_kind(args[0].kind())) return false;
      return constant_folding_may_rewrite(node);
    }
  }
}

namespace {

// The nodes still to visit, kept for the thread: most statements are small, and a walk then
// allocates nothing. A statement wide enough to leave more room than this gives it back.
constexpr std::size_t kKeptPending = std::size_t{1} << 14;

thread_local std::vector<const IR*> pending_nodes;

bool walk_leaves_alone(const IR& statement) {
  std::vector<const IR*>& pending = pending_nodes;
  pending.clear();
  pending.push_back(&statement);
  while (!pending.empty()) {
    const IR& node = *pending.back();
    pending.pop_back();
    if (default_passes_may_rewrite(node)) return false;
    // Inlined by demand: the unity build's inliner would otherwise call the push once per child
    // whenever a neighbouring file grows (6.8 M more on branchy at 1 MB).
    ir::for_each_child(node, [&pending](const IR& child) __attribute__((always_inline)) {
      // No rule looks at a leaf.
      if (ir::ir_node_detail::may_nest(child.kind())) pending.push_back(&child);
    });
  }
  return true;
}

}  // namespace

bool default_passes_leave_alone(const IR& statement) {
  // A block among a program's statements is spliced into it when it declares nothing.
  if (is_op(statement, ir::IROpCode::OpBlock)) return false;
  if (!ir::ir_node_detail::may_nest(statement.kind())) return true;
  const bool settled = walk_leaves_alone(statement);
  if (pending_nodes.capacity() > kKeptPending) std::vector<const IR*>().swap(pending_nodes);
  return settled;
}

}  // namespace velmor::semantic
