// The level-3 chain as one step of the semantic driver: the top-level statements go into a
// control-flow graph, through dominators, SSA form, loop-invariant code motion, dead-store
// elimination and value numbering, and come back as a Program rebuilt from the graph.
#pragma once

#include "core/ir/ir.h"

namespace velmor::cfg {

// Consumes the tree and returns the rebuilt Program (also when the root was not a Program). A
// program that nests control statements deeper than kMaxGraphNesting comes back unchanged.
ir::IR run_graph_chain(ir::IR tree);

}  // namespace velmor::cfg
