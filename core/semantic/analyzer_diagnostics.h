// The checks the analyzer walk runs where a value meets a declared type, and the diagnostics
// they append: "E300" errors for parameter and field defaults, call arguments, calls through
// callable-typed names, type-argument counts of generic unions and function return types, and
// "I103" notes for matches that may not cover every value. A check never fails and never
// reports what it cannot know: a value without a type, or an Unknown declared type, passes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"
#include "core/semantic/static_type.h"

namespace velmor::semantic {

// The source range a diagnostic points at.
struct DiagnosticSpan {
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
};

inline DiagnosticSpan span_of(const ir::OpNode& op) { return DiagnosticSpan{op.start_byte, op.end_byte}; }
inline DiagnosticSpan span_of(const ir::CallNode& call) { return DiagnosticSpan{call.start_byte, call.end_byte}; }

using ParamTypes = std::vector<std::pair<std::string, StaticType>>;

// A parameter or field default against its declared type; `label` names the site, such as
// "parameter 'x'".
void check_declared_value(SemanticAnalyzer& analyzer, const ir::IR& value, const StaticType& declared, DiagnosticSpan span,
                          std::string_view label);

// One call argument against the declared type of the parameter it binds.
void check_argument(SemanticAnalyzer& analyzer, const ir::IR& argument, const StaticType& declared,
                    std::string_view callee, std::string_view param, DiagnosticSpan span);

// Positional arguments against the parameters at the same position, then each keyword argument
// against the first parameter of its name. Surplus arguments or parameters are not reported.
void check_call_arguments(SemanticAnalyzer& analyzer, std::span<const std::pair<std::string, StaticType>> params,
                          std::span<const ir::IR> args, const ir::KwargsMap& kwargs, std::string_view callee,
                          DiagnosticSpan span);

// A call through a name whose type is Callable: the argument count must match exactly and no
// keyword may be used (the parameters have no names), then each argument is checked.
void check_callable_call(SemanticAnalyzer& analyzer, std::string_view callee, const StaticType& callable,
                         const ir::CallNode& call);

// Every instance of a known generic union inside `type` must carry as many type arguments as
// the union has type parameters.
void check_union_arity(SemanticAnalyzer& analyzer, const StaticType& type, DiagnosticSpan span, std::string_view label);

// The return annotation of an OpLambda or FnDef (its third argument) against what its body
// produces.
void check_return_annotation(SemanticAnalyzer& analyzer, std::span<const ir::IR> lambda_args, DiagnosticSpan span);

// The expressions that produce the value of `body`, each against `declared`.
void check_return_type(SemanticAnalyzer& analyzer, const ir::IR& body, const StaticType& declared, DiagnosticSpan span);

// The cases of a match against the values its subject may have: booleans, enum variants and
// union variants are listed when missing; other subjects need a catch-all case.
void check_match_exhaustiveness(SemanticAnalyzer& analyzer, std::span<const ir::IR> match_args, DiagnosticSpan span);

}  // namespace velmor::semantic
