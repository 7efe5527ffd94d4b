// The scope analysis of one module: follows names through the lexical scopes (lambdas, `for`
// statements, except clauses and match cases), reports unused bindings (W200, W201), wild-import
// assignments (W202), keyword names (W203), shadowing (W204), undefined names (E200, when name
// checking is on) and, in the same walk, writes from parallel ND callbacks to captured names
// (E205, W205). The walk is a machine over an explicit stack of tasks, never recursion.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/linter/lint_diagnostic.h"
#include "tools/linter/lint_tree.h"

namespace velmor::lint {

struct StructInfo {
  std::optional<std::string> parent;
  std::map<std::string, bool, std::less<>> methods;  // method name -> writes through self
};
using StructTable = std::map<std::string, StructInfo, std::less<>>;

// The struct prescan of the driver: every struct_stmt of the tree, its first parent and whether
// each method assigns through `self`.
StructTable build_struct_table(const LintTree& tree);

void lint_scope_analysis(const LintTree& tree, const std::vector<std::string_view>& lines,
                         const StructTable& structs, bool check_names, std::vector<Diagnostic>& out);

}  // namespace velmor::lint
