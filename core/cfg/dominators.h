// Dominance over a control-flow graph: compute_dominators fills every block's immediate
// dominator, its dominator-tree children and the interval numbers behind
// ControlFlowGraph::dominates; find_natural_loops reads them to find the loops.
//
// The dominator relation is the usual one (every path from the entry to n passes d; each block
// dominates itself), computed over reverse post-order by iterated intersection of immediate
// dominators, which ends after a pass or two on the structured graphs build_cfg makes. A block
// the entry does not reach has no immediate dominator and is dominated by every block.
#pragma once

#include <set>
#include <vector>

#include "core/cfg/control_flow_graph.h"

namespace velmor::cfg {

// Recomputes the dominance fields of every block from scratch; a graph without an entry is left
// as it is.
void compute_dominators(ControlFlowGraph& graph);

struct NaturalLoop {
  BlockId header = 0;
  std::set<BlockId> body;  // always holds the header
};

// One record per header with back edges (an edge whose target dominates its source), ordered by
// the index of the header's first back edge.
std::vector<NaturalLoop> find_natural_loops(const ControlFlowGraph& graph);

}  // namespace velmor::cfg
