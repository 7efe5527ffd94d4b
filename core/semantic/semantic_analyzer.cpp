// Constructors of the analyzer state and the reset between runs.
#include "core/semantic/semantic_analyzer.h"

namespace velmor::semantic {

// The last opcode a program may bring in; everything above is produced by the analysis.
static constexpr int kLastAcceptedOpcode = 72;

SemanticAnalyzer new_semantic_analyzer() {
  SemanticAnalyzer analyzer;
  analyzer.accepted_opcodes.reserve(kLastAcceptedOpcode);
  for (int code = 1; code <= kLastAcceptedOpcode; ++code) {
    analyzer.accepted_opcodes.push_back(static_cast<ir::IROpCode>(code));
  }
  return analyzer;
}

SemanticAnalyzer new_optimizing_semantic_analyzer() {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  analyzer.optimize_enabled = true;
  return analyzer;
}

void SemanticAnalyzer::clear_run_tables() {
  diagnostics.clear();
  type_env.clear();
  struct_fields.clear();
  enum_variants.clear();
  union_variants.clear();
  union_defs.clear();
  signatures.clear();
  known_names.clear();
  declared_names.clear();
  assigned_names.clear();
}

}  // namespace velmor::semantic
