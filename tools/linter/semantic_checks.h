// The semantic lint checks over the concrete syntax tree: boolean-literal comparisons,
// self-assignment, dead branches, endless loops, `??` over subscripts, impure calls in parallel
// broadcasts, matches without a catch-all case, and the function-shape and recursion lints
// (I100, I200 to I203). Each phase is one walk over the whole tree with an explicit stack; the
// phases run in a fixed order, which decides the order of findings that share a position.
#pragma once

#include <string_view>
#include <vector>

#include "tools/linter/lint_diagnostic.h"
#include "tools/linter/lint_tree.h"

namespace velmor::lint {

void lint_semantic_checks(const LintTree& tree, const std::vector<std::string_view>& lines,
                          const LintOptions& options, std::vector<Diagnostic>& out);

}  // namespace velmor::lint
