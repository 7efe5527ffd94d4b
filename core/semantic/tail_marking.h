// Tail-position marking: sets the tail flag of every Call that stands in tail position inside a
// function body and whose callee is a plain name, so the compiler emits a tail call there. Tail
// positions start at function bodies and run through the last statement of a block, the bodies
// and else part of an if, the case bodies of a match and the value of a return. Op nodes keep
// their own tail flag.
#pragma once

#include "core/ir/ir.h"

namespace velmor::semantic {

// Consumes the tree and returns it rebuilt; `in_tail` says whether the root is in tail position
// (false for a program).
ir::IR mark_tail_positions(ir::IR node, bool in_tail);

// lower_intrinsics and then mark_tail_positions, in one walk of the tree.
ir::IR lower_intrinsics_and_mark_tail_positions(ir::IR node, bool in_tail);

}  // namespace velmor::semantic
