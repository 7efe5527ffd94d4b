// The gate pragma scan and the gate rule.
#include "core/pipeline/semantic/optimisation_gates.h"

#include <cstdint>
#include <span>

#include "core/semantic/pragmas.h"
#include "core/semantic/unicode_lower.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;

namespace {

void read_gate_pragma(const IR& statement, GatePragmas& pragmas) {
  if (!statement.is(IRKind::Op)) return;
  const ir::OpNode& op = statement.op();
  if (op.opcode != ir::IROpCode::Pragma || op.args.size() < 2 || !op.args[0].is(IRKind::String)) return;
  const std::string directive = unicode_lower(op.args[0].text());
  const IR& value = op.args[1];
  if (directive == "optimize" && value.is(IRKind::Int)) {
    // Read unsigned, as validation does, so a negative level is out of range rather than 0.
    const auto level = static_cast<std::uint64_t>(value.int_value());
    if (level <= static_cast<std::uint64_t>(kMaxOptimizeLevel)) {
      pragmas.passes = level != 0;
      pragmas.graph = level == static_cast<std::uint64_t>(kMaxOptimizeLevel);
    }
  } else if (directive == "tco" && value.is(IRKind::Bool)) {
    pragmas.tail = value.bool_value();
  }
}

std::optional<bool> forced_setting(Override setting) {
  switch (setting) {
    case Override::ForcedOn: return true;
    case Override::ForcedOff: return false;
    case Override::Unset: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

GatePragmas scan_gate_pragmas(const IR& program) {
  GatePragmas pragmas;
  if (program.is(IRKind::Program)) {
    for (const IR& statement : program.list()) read_gate_pragma(statement, pragmas);
  } else {
    read_gate_pragma(program, pragmas);
  }
  return pragmas;
}

SemanticGates resolve_gates(const SemanticAnalyzer& analyzer, const GatePragmas& pragmas) {
  SemanticGates gates;
  gates.tail = forced_setting(analyzer.tco_override).value_or(pragmas.tail.value_or(analyzer.tco_enabled));
  const std::optional<bool> forced_passes = forced_setting(analyzer.optimize_override);
  gates.passes = forced_passes.value_or(pragmas.passes.value_or(analyzer.optimize_enabled));
  // A forced optimisation setting pins the graph tier to the caller's level-3 flag, whatever
  // the forced value and the program's pragma say.
  gates.graph = forced_passes ? analyzer.cfg_enabled : pragmas.graph.value_or(analyzer.cfg_enabled);
  return gates;
}

}  // namespace velmor::semantic
