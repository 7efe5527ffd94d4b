// Tail-position marking: sets the tail flag of every Call that stands in tail position inside a
// function body and whose callee is a plain name, so the compiler emits a tail call there. Tail
// positions start at function bodies and run through the last statement of a block, the bodies
// and else part of an if, the case bodies of a match and the value of a return. Op nodes keep
// their own tail flag.
#pragma once

#include <cstdint>
#include <vector>

#include "core/ir/ir.h"

namespace velmor::semantic {

// Consumes the tree and returns it rebuilt; `in_tail` says whether the root is in tail position
// (false for a program).
ir::IR mark_tail_positions(ir::IR node, bool in_tail);

// lower_intrinsics and then mark_tail_positions, in one walk of the tree.
ir::IR lower_intrinsics_and_mark_tail_positions(ir::IR node, bool in_tail);

// What that walk also tells of a program's statements, for a later stage that would otherwise
// walk each of them again to ask the same of every node: per statement, in order, 1 when no
// node of it, as lowered and marked, answers `may_rewrite`. The test is asked of every Op and
// Program of the statement, and must answer no for every other node.
struct QuietStatements {
  bool (*may_rewrite)(const ir::IR& node) = nullptr;
  std::vector<std::uint8_t> quiet;  // empty when the tree is no program or there is no test
};

// The walk above, which also fills statements.quiet when the tree is a program and
// statements.may_rewrite is set.
ir::IR lower_intrinsics_and_mark_tail_positions(ir::IR node, bool in_tail, QuietStatements& statements);

}  // namespace velmor::semantic
