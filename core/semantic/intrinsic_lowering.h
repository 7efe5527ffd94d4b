// Lowering of the four intrinsic calls: typeof(x), locals(), globals() and breakpoint() become
// the Ops TypeOf, Locals, Globals and Breakpoint, which compile to VM instructions of the same
// name. It is the first stage of a semantic run and makes the run's one copy of the caller's
// tree. A call that names an intrinsic with other arguments stays an ordinary call.
#pragma once

#include "core/ir/ir.h"

namespace velmor::semantic {

// A new tree; the input is not changed. Every rebuilt Call has its tail flag cleared (tail
// marking sets it again where it applies).
ir::IR lower_intrinsics(const ir::IR& node);
// The same on a tree the caller gives up: rewritten in place, no copy.
ir::IR lower_intrinsics(ir::IR&& node);

// The rule for one node, whatever its children hold (which call is an intrinsic depends on the
// call's own callee, arguments and keywords alone): a matching Call becomes its Op, any other
// Call has its tail flag cleared, other nodes stay.
void lower_intrinsic_node(ir::IR& node);

}  // namespace velmor::semantic
