// What the semantic driver learns about the program's names before the checks run: how often
// each name is assigned and read, the value of its last single-target assignment, which names
// are bound by parameters, handlers and patterns, and which are struct names. From these come
// the call signatures of functions that are only ever called by name, and the analyzer's name
// sets. The context lives for one run only: the values it records are the program's own nodes,
// so the program must stay unchanged while the context is in use.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"

namespace velmor::semantic {

struct AnalysisContext {
  std::unordered_map<std::string, std::size_t> assign_counts;
  std::unordered_map<std::string, std::size_t> read_counts;
  std::unordered_map<std::string, const ir::IR*> assigned_values;
  NameSet bound_names;
  NameSet struct_names;
};

// One depth-first walk of the program. Calling a plain name is not a read of it; the parameter
// list of a function is not walked as an expression.
void collect_names(const ir::IR& program, AnalysisContext& context);

// A signature for every name assigned exactly once, never read as a value, neither bound nor a
// struct, whose value is a lambda with a parameter list: only then is every call through the name
// a call of that lambda. Parameter annotations are read before the walk has seen any definition,
// so only builtin, container and callable types are known here.
void build_call_signatures(const AnalysisContext& context, SemanticAnalyzer& analyzer);

// assigned_names, declared_names and known_names from the context.
void fill_name_sets(const AnalysisContext& context, SemanticAnalyzer& analyzer);

}  // namespace velmor::semantic
