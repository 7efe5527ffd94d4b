// W313: an elif or else clause after a branch that always leaves its block (return, raise,
// break, continue), which could stand at the level of the if instead. Works on the syntax tree,
// not on a lint graph; every walk keeps its own stack.
#pragma once

#include <vector>

#include <tree_sitter/api.h>

#include "tools/lint_cfg/flow_diagnostic.h"

namespace velmor::lint_cfg {

// Appends a W313 for each if chain below node (itself included), in pre-order.
void redundant_else_lint(TSNode node, const SourceLines& lines, std::vector<FlowDiagnostic>& diagnostics);

// Whether control never falls out of the end of a block, or of one statement.
bool branch_always_exits(TSNode block);
bool statement_always_exits(TSNode node);
// A pattern that matches every value: a variable or the wildcard, possibly as one alternative.
bool pattern_is_catch_all(TSNode node);

}  // namespace velmor::lint_cfg
