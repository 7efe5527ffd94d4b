// Loop-invariant code motion over the level-3 graph: single-name assignments of a pure operator
// expression whose operands are all defined outside a while loop move into a block in front of
// the loop, behind a guard that tests the loop's own condition once, so they run exactly when
// the body would run at least once. The statement left in the loop becomes a Nop.
//
// Narrow on purpose: only while loops with a pure condition, one entry from outside, no calls,
// no exits from the body (also none hidden inside statements the graph keeps whole, such as a
// try or a nested block), and no candidate whose name or operands anything inside the loop
// binds behind the graph's back.
#pragma once

#include <cstdint>

#include "core/cfg/control_flow_graph.h"
#include "core/cfg/ssa_form.h"

namespace velmor::cfg {

// Returns the number of statements moved; when it is not 0 the graph changed and its dominators
// have been recomputed (the SSA form is then stale).
std::uint64_t hoist_loop_invariants(ControlFlowGraph& graph, const SsaForm& ssa);

}  // namespace velmor::cfg
