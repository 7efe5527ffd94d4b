// The order of the graph passes; the graph and its SSA form live only inside one call.
#include "core/cfg/graph_chain.h"

#include <utility>
#include <vector>

#include "core/cfg/control_flow_graph.h"
#include "core/cfg/dead_stores.h"
#include "core/cfg/dominators.h"
#include "core/cfg/loop_invariants.h"
#include "core/cfg/region_reconstruction.h"
#include "core/cfg/ssa_form.h"
#include "core/cfg/value_numbering.h"

namespace velmor::cfg {

// Runs the passes in sequence over one graph that they edit in place, then rebuilds the tree from
// it. Positions in the SSA form are block and index pairs, so they must match the statements each
// pass sees.
ir::IR run_graph_chain(ir::IR tree) {
  ir::NodeList statements;
  if (tree.is(ir::IRKind::Program)) {
    if (control_nesting_depth(tree.list()) > kMaxGraphNesting) return tree;
    statements = std::move(tree.list());
  } else {
    statements.push_back(std::move(tree));
    if (control_nesting_depth(statements) > kMaxGraphNesting) return std::move(statements[0]);
  }

  ControlFlowGraph graph = build_cfg("analyze", std::move(statements));
  compute_dominators(graph);
  SsaForm ssa = build_ssa(graph);
  // Hoisting moves statements, which makes recorded positions stale, so the SSA form is built
  // again if anything moved.
  if (hoist_loop_invariants(graph, ssa) != 0) ssa = build_ssa(graph);
  for (const auto& [block_id, index] : eliminate_dead_stores(graph, ssa)) {
    BasicBlock* block = graph.get_block(block_id);
    if (!block || index >= block->statements.size() || !block->statements[index].is(ir::IRKind::Op)) continue;
    // The statement keeps its slot, so later positions in this block still fit.
    block->statements[index].op().opcode = ir::IROpCode::Nop;
  }
  apply_value_numbers(graph, ssa, number_values(graph, ssa));
  return ir::make_program(rebuild_statements(graph));
}

}  // namespace velmor::cfg
