// The names a subtree may rebind: assignment and loop targets, match pattern variables,
// exception variables and the names of type definitions, also inside nested functions. Typed
// arithmetic and return checks drop a parameter's static knowledge when its name is among them.
#pragma once

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"

namespace velmor::semantic {

// Adds to `names` every name the tree binds.
void bound_names_in(const ir::IR& node, NameSet& names);

// The names of an assignment or loop target: ("*", name) gives name, an Identifier or Ref its
// name, a List or Tuple the names of its elements.
void target_names_in(const ir::IR& target, NameSet& names);

// The names a match pattern binds: ("*", name), PatternVar, the alternatives of PatternOr, the
// items of PatternTuple and the field names of PatternStruct.
void pattern_names_in(const ir::IR& pattern, NameSet& names);

}  // namespace velmor::semantic
