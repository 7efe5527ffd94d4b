// What the semantic driver learns about the program's names before the checks run: how often
// each name is assigned and read, the signature of a lambda it is assigned once, which names
// are bound by parameters, handlers and patterns, and which are struct names. From these come
// the call signatures of functions that are only ever called by name, and the analyzer's name
// sets. The context lives for one run only: its names are views of the program's own texts, so
// the program must stay unchanged while the context is in use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include <absl/container/flat_hash_map.h>

#include "core/ir/ir.h"
#include "core/semantic/pragmas.h"
#include "core/semantic/semantic_analyzer.h"
#include "core/vm/name_hash.h"

namespace velmor::semantic {

// What the walk saw of one name: one record per name, so each occurrence costs one look-up.
struct NameFacts {
  std::uint32_t assigns = 0;
  std::uint32_t reads = 0;
  // When the name's one assignment so far is a single-target one of a lambda with a parameter
  // list: 1 + the index of that lambda's signature in the context's lambda_signatures, else 0.
  std::uint32_t lambda_signature = 0;
  bool bound = false;  // by a parameter, a handler or a pattern
  bool struct_name = false;
};

struct NameFactsHash {
  std::size_t operator()(std::string_view name) const noexcept { return vm::name_hash(name); }
};

// Equality with no call for a short name; the table's probes and order are the hash's alone.
struct NameFactsEqual {
  bool operator()(std::string_view a, std::string_view b) const noexcept { return vm::same_name(a, b); }
};

struct AnalysisContext {
  absl::flat_hash_map<std::string_view, NameFacts, NameFactsHash, NameFactsEqual> names;
  // The signatures NameFacts::lambda_signature points to (some no longer pointed to).
  std::vector<CallSignature> lambda_signatures;
  // Whether the walk met a Decimal literal anywhere in the program (it meets every node).
  bool saw_decimal = false;
};

// One depth-first walk of the program that also validates it as validate_program does, with the
// same first fault, and notes whether it holds a Decimal literal. Calling a plain name is not a read of it; the parameter list of a function
// is not walked as an expression.
ValidationResult collect_names_and_validate(const SemanticAnalyzer& analyzer, const ir::IR& program,
                                            AnalysisContext& context);

// The analyzer's name table from the context: the role of every name the program reads, binds or
// assigns, and a signature for every name assigned exactly once, never read as a value, neither
// bound nor a struct, whose value is a lambda with a parameter list: only then is every call
// through the name a call of that lambda. Parameter annotations are read before the walk has seen
// any definition, so only builtin, container and callable types are known here. The walk read
// each signature where it met the lambda; they are moved out of the context.
void fill_name_roles(AnalysisContext& context, SemanticAnalyzer& analyzer);

}  // namespace velmor::semantic
