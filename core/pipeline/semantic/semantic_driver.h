// The semantic driver: the third step of every request, between the transforms and the
// bytecode compiler. It runs the stages of the semantic subsystem over the program in a fixed
// order (intrinsic lowering, the gate pragma scan, tail marking, the IR passes, at level 3 the
// control-flow-graph chain, validation with name collection in one walk, call signatures, the scope and type
// checks, typed arithmetic and callable return checks) and hands back the rewritten program with the diagnostics of the checks.
//
// The caller's tree is read, never changed: lowering makes the run's one copy and every later
// stage consumes the tree it is given. A caller done with its tree hands it over (the overloads
// on an rvalue), so the lowered and the analysed program are never held at once. The only failures are those of validation; diagnostics
// of any severity are data, and only `analyze` turns the first error into a failure.
#pragma once

#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"

namespace velmor::semantic {

struct AnalysisOutput {
  std::vector<SemanticDiagnostic> diagnostics;
  ir::IR program;
  // False when the program is known to hold no Decimal literal: the bytecode compiler then skips
  // its own search for one.
  bool may_hold_decimal = true;
};

// For callers that report the diagnostics themselves (the linter). The analyzer's settings are
// read, never changed; its tables hold this run's results until the next run, and its
// diagnostics list is empty afterwards.
tl::expected<AnalysisOutput, std::string> analyze_with_diagnostics(SemanticAnalyzer& analyzer,
                                                                   const ir::IR& program);
tl::expected<AnalysisOutput, std::string> analyze_with_diagnostics(SemanticAnalyzer& analyzer, ir::IR&& program);

// For callers that compile the result: the first error-level diagnostic fails the analysis with
// "{code}: {message}"; warnings and notes are dropped.
tl::expected<ir::IR, std::string> analyze(SemanticAnalyzer& analyzer, const ir::IR& program);
tl::expected<ir::IR, std::string> analyze(SemanticAnalyzer& analyzer, ir::IR&& program);

}  // namespace velmor::semantic
