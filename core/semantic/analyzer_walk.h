// The scope and type walk of the semantic stage: one pass over the program that keeps a static
// type for every local name whose type it can know, records the structs, enums and unions the
// program defines, and runs the checks of analyzer_diagnostics.h wherever a value meets a
// declared type. It reads the tree and never rewrites it; its only output is the analyzer's
// tables and diagnostics.
#pragma once

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"

namespace velmor::semantic {

// Walks `node` with the analyzer's current tables. Definitions are known from the point the walk
// reaches them; functions, methods, branches and handlers restore the tables on the way out,
// so after a whole program only top-level definitions and assignments remain.
void analyze_node(SemanticAnalyzer& analyzer, const ir::IR& node);

}  // namespace velmor::semantic
