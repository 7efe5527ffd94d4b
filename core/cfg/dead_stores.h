// Dead-store elimination over the level-3 graph: simple assignments (one name, a literal or a
// variable as the value) whose value nothing reads and that every path overwrites before the
// program could observe it. The pass only reports positions; the driver turns the reported
// statements into Nop ops.
//
// A store counts as read by every statement and every branch condition that reads its version,
// and by every live phi that holds it. A search from a store fails at anything that is not a
// simple assignment, at a condition that is not a literal or a name only ever assigned
// literals (never the stored name itself), and at the exit.
#pragma once

#include <set>

#include "core/cfg/control_flow_graph.h"
#include "core/cfg/ssa_form.h"

namespace velmor::cfg {

std::set<StatementPosition> eliminate_dead_stores(const ControlFlowGraph& graph, const SsaForm& ssa);

}  // namespace velmor::cfg
