// What the checks know of an expression's type without running it: literals, collection
// literals, lambdas, names whose type the walk has recorded, enum and union accesses, struct
// fields, struct and union-variant constructors and calls of callable-typed names. Everything
// else has no type, which the checks read as "do not check".
#pragma once

#include <optional>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"
#include "core/semantic/static_type.h"

namespace velmor::semantic {

// The static type of `node` under the analyzer's current tables, or nothing. A result is never
// Unknown or Never at its top level.
std::optional<StaticType> infer_type(const SemanticAnalyzer& analyzer, const ir::IR& node);

}  // namespace velmor::semantic
