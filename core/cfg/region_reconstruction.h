// Rebuilds structured statements from the level-3 graph, the inverse of build_cfg for the graphs
// it makes: loops around the loop statement their header holds, with bodies from the blocks; an
// if/else from a block's condition and its two branch edges; a match whole from the block that
// dispatches it. Nop statements are dropped. The graph is not changed.
#pragma once

#include <set>
#include <vector>

#include "core/cfg/control_flow_graph.h"

namespace velmor::cfg {

struct RegionContext {
  const ControlFlowGraph& graph;
  std::set<BlockId> emitted;
};

// Appends the statements of the region from `start` up to (not including) `stop`. Recurses once
// per nested loop body and branch; the driver keeps the nesting below kMaxGraphNesting.
void structure_region(ir::NodeList& out, RegionContext& context, BlockId start, BlockId stop);

// The statements of the whole graph, entry to exit; empty when either is missing.
ir::NodeList rebuild_statements(const ControlFlowGraph& graph);

}  // namespace velmor::cfg
