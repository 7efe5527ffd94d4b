// The order of the semantic stages and the two entry points.
#include "core/pipeline/semantic/semantic_driver.h"

#include <utility>

#include <fmt/format.h>

#include "core/cfg/graph_chain.h"
#include "core/pipeline/semantic/name_collection.h"
#include "core/pipeline/semantic/optimisation_gates.h"
#include "core/semantic/analyzer_walk.h"
#include "core/semantic/intrinsic_lowering.h"
#include "core/semantic/messages.h"
#include "core/semantic/passes/pass.h"
#include "core/semantic/pragmas.h"
#include "core/semantic/return_checks.h"
#include "core/semantic/tail_marking.h"
#include "core/semantic/typed_arithmetic.h"

namespace velmor::semantic {

namespace {

// The passes are stateless, so one manager serves every run on every thread.
const PassManager& default_passes() {
  static const PassManager manager = new_default_pass_manager();
  return manager;
}

}  // namespace

tl::expected<AnalysisOutput, std::string> analyze_with_diagnostics(SemanticAnalyzer& analyzer,
                                                                   const ir::IR& program) {
  return analyze_with_diagnostics(analyzer, ir::clone_ir(program));
}

tl::expected<AnalysisOutput, std::string> analyze_with_diagnostics(SemanticAnalyzer& analyzer, ir::IR&& program) {
  analyzer.clear_run_tables();

  // The gate pragmas are literal statements of the program, which intrinsic lowering leaves as
  // they are, so they are read first and lowering walks the tree together with tail marking.
  const SemanticGates gates = resolve_gates(analyzer, scan_gate_pragmas(program));
  // The passes' settle test asks a question of every node of every statement; the walk of
  // lowering and marking visits each of them already, and asks it there.
  QuietStatements quiet;
  if (gates.passes) quiet.may_rewrite = default_passes().may_rewrite;
  ir::IR tree = gates.tail ? lower_intrinsics_and_mark_tail_positions(std::move(program), false, quiet)
                           : lower_intrinsics(std::move(program));
  if (gates.passes) tree = default_passes().run(std::move(tree), quiet.quiet);
  if (gates.graph) tree = cfg::run_graph_chain(std::move(tree));

  // Nothing after validation adds or drops a literal (the later rewrites wrap calls and retype
  // operators), so what its walk saw of Decimals holds for the program handed back.
  bool may_hold_decimal = true;
  {
    AnalysisContext context;
    if (auto valid = collect_names_and_validate(analyzer, tree, context); !valid)
      return tl::unexpected(std::move(valid.error()));
    may_hold_decimal = context.saw_decimal;
    fill_name_roles(context, analyzer);
  }

  analyze_node(analyzer, tree);

  tree = specialise_arithmetic_and_insert_return_checks(std::move(tree), NumericTypeEnv{}, ReturnTypeEnv{},
                                                        analyzer.names);

  return AnalysisOutput{std::exchange(analyzer.diagnostics, {}), std::move(tree), may_hold_decimal};
}

tl::expected<ir::IR, std::string> analyze(SemanticAnalyzer& analyzer, const ir::IR& program) {
  return analyze(analyzer, ir::clone_ir(program));
}

tl::expected<ir::IR, std::string> analyze(SemanticAnalyzer& analyzer, ir::IR&& program) {
  auto result = analyze_with_diagnostics(analyzer, std::move(program));
  if (!result) return tl::unexpected(std::move(result.error()));
  for (const SemanticDiagnostic& diagnostic : result->diagnostics) {
    if (diagnostic.severity == kSeverityError) {
      return tl::unexpected(fmt::format(msg::kDiagnosticFailure, diagnostic.code, diagnostic.message));
    }
  }
  return std::move(result->program);
}

}  // namespace velmor::semantic
