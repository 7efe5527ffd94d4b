// Reading annotation texts into the static type model of the checks. The reading depends on
// what the walk has seen so far: a name is an enum, union or struct type only once its
// definition has been recorded in the analyzer's tables. Never fails; a text it cannot read is
// Unknown, which switches off every check that depends on it.
#pragma once

#include <string_view>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"
#include "core/semantic/static_type.h"

namespace velmor::semantic {

// "int | str" is a Union of Int and Str, "int | int" is Int, and a union with any unreadable
// member is Unknown. Callables, list/set/dict/tuple generics, instances of known unions and the
// names of builtins, enums, unions and structs are read; everything else is Unknown.
StaticType read_annotation(const SemanticAnalyzer& analyzer, std::string_view text);

// read_annotation of a String node; Unknown for any other node and for none.
StaticType annotation_type(const SemanticAnalyzer& analyzer, const ir::IR* node);

}  // namespace velmor::semantic
