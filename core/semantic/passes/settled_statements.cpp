// The settle test of the default pass manager: one read-only walk of a statement asks every
// pass whether its rules could rewrite some node of it. A statement no pass would touch is left
// out of the rounds (each of which walks the tree once per pass), so on a program where little
// or nothing folds the passes cost one walk instead of five. It must never call a statement
// settled that a pass would rewrite: each pass's question may err only towards yes.
#include <vector>

#include "core/ir/ir_children.h"
#include "core/semantic/ir_shapes.h"
#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;

namespace {

bool any_pass_may_rewrite(const IR& node) {
  return blunt_code_may_rewrite(node) || constant_folding_may_rewrite(node) || strength_reduction_may_rewrite(node) ||
         block_flattening_may_rewrite(node) || dead_code_elimination_may_rewrite(node);
}

}  // namespace

bool default_passes_leave_alone(const IR& statement) {
  // A block among a program's statements is spliced into it when it declares nothing.
  if (is_op(statement, ir::IROpCode::OpBlock)) return false;
  // The nodes still to visit; kept for the thread, so a walk allocates nothing once it has room.
  thread_local std::vector<const IR*> pending;
  pending.clear();
  pending.push_back(&statement);
  while (!pending.empty()) {
    const IR& node = *pending.back();
    pending.pop_back();
    if (!ir::ir_node_detail::may_nest(node.kind())) continue;  // no rule looks at a leaf
    if (any_pass_may_rewrite(node)) return false;
    ir::for_each_child(node, [](const IR& child) {
      if (ir::ir_node_detail::may_nest(child.kind())) pending.push_back(&child);
    });
  }
  return true;
}

}  // namespace velmor::semantic
