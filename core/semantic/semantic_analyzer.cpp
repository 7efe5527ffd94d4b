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
  names.clear();
}

NameRoles::NameRoles(std::initializer_list<std::string_view> assigned) {
  for (std::string_view name : assigned) add(name, Role::Assigned);
}

void NameRoles::clear() {
  entries_.clear();
  signatures_.clear();
}

void NameRoles::add(std::string_view name, Role role, std::optional<CallSignature> signature) {
  Entry& entry = entries_[name];
  entry.role = role;
  if (signature) {
    signatures_.push_back(std::move(*signature));
    entry.signature = static_cast<std::uint32_t>(signatures_.size());
  }
}

}  // namespace velmor::semantic
