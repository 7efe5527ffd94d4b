// The three optimisation gates of a semantic run (tail marking, the IR passes, the level-3
// graph chain) and the program pragmas that move them. Every gate follows one rule: a forced
// setting of the caller goes first, then the program's own pragma, then the caller's default;
// once the caller forces the passes either way, the graph tier follows the caller's level-3 flag
// alone.
#pragma once

#include <optional>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"

namespace velmor::semantic {

// What the program's top-level pragmas ask for; unset when no pragma said anything.
struct GatePragmas {
  std::optional<bool> tail;    // "tco" True / False
  std::optional<bool> passes;  // "optimize" 1..3 / 0
  std::optional<bool> graph;   // "optimize" 3 / 0..2
};

// Reads the "optimize" and "tco" pragmas among the top-level statements (the statements of a
// Program, else the root alone); a later pragma replaces an earlier one. Nested pragmas and
// pragmas with a value of the wrong kind or out of range change nothing: validation reports them.
GatePragmas scan_gate_pragmas(const ir::IR& program);

struct SemanticGates {
  bool tail = false;
  bool passes = false;
  bool graph = false;

  friend bool operator==(const SemanticGates&, const SemanticGates&) = default;
};

SemanticGates resolve_gates(const SemanticAnalyzer& analyzer, const GatePragmas& pragmas);

}  // namespace velmor::semantic
