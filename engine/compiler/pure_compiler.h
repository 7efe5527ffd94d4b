// The engine's own compiler from IR to VM bytecode. It never touches a Python object: every
// constant is a PureValue word, and nested functions, lambdas and methods land in one list of
// function codes that travels beside the program's code (a constant refers to one by index).
//
// This file owns the compiler's state, its entry points (a program, one function body), the
// dispatcher that sends each IR node to its construct, literals and statement sequences. The
// constructs live beside it: expressions in collections.h, blocks, conditionals and loops in
// control_flow.h, try and raise in exceptions.h, assignment in assignment.h, match in match.h,
// calls and functions in functions.h, and user type definitions in structs.h. Those the unified
// compiler has too are the templates of construct_*.h, instantiated over the IR reader of
// pure_construct_ops.h.
#pragma once

#include <absl/container/inlined_vector.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/ir.h"
#include "core/vm/compiler_core.h"
#include "core/vm/type_annotation.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/construct_ops.h"
#include "engine/compiler/pure_constants.h"

namespace velmor::engine {


// The default of a parameter whose default expression runs in the function body (JumpIfBound
// tests for it): a word no real value has.
inline constexpr PureValue kUnboundDefault{0x7FFBFFFFFFFFFFFFULL};

// Finally bodies are borrowed from the tree being compiled, which outlives the compilation.
using PureFinallyContext = vm::FinallyContext<const ir::IR*>;

struct PureCompiler {
  PureCompiler() = default;
  PureCompiler(const PureCompiler&) = delete;
  PureCompiler& operator=(const PureCompiler&) = delete;
  PureCompiler(PureCompiler&&) = default;  // a deque's elements stay where they are
  PureCompiler& operator=(PureCompiler&&) = default;

  // The per-function part: that of the function being compiled.
  PureCompilerState& state() { return *current; }
  const PureCompilerState& state() const { return *current; }
  // Shared by a program and every function nested in it.
  PureCodeList function_codes;
  uint32_t function_base = 0;
  // The protected regions of the current function (swapped per nested function).
  std::vector<PureFinallyContext> finally_stack;
  // Nodes being compiled right now, across nested functions.
  uint32_t nesting = 0;
  // One state per level of nested functions being compiled, the program's first; a finished
  // function leaves its state to the next function at its level. A state stays where it is
  // (a deque never moves its elements), so entering a function costs no move of a state, and
  // a state built afresh per function would grow every table from nothing again.
  std::deque<PureCompilerState> states = std::deque<PureCompilerState>(1);
  size_t level = 0;
  // states[level], read on every instruction emitted.
  PureCompilerState* current = &states.front();
};

struct PureCompileOutput {
  PureCodeObject code;
  PureCodeList function_codes;
  uint32_t function_base = 0;
};

// A function's parameter names and its default expressions, in place for the few most functions
// have: a request is made and dropped per function, and lists of their own cost it two
// allocations. The names are views of the texts of the tree being compiled, which outlives the
// request (a copy of each was made, moved twice and dropped, for every function).
inline constexpr std::size_t kInlineParams = 4;
using ParamNames = absl::InlinedVector<std::string_view, kInlineParams>;
using DefaultExprs = absl::InlinedVector<const ir::IR*, kInlineParams>;

// What one function body is compiled from. The IR nodes are borrowed from the tree being
// compiled and must outlive the call.
struct PureFunctionRequest {
  ParamNames params;  // in order, the variadic one included
  // One per parameter that has a default: the literal value, or the unbound marker for a
  // default computed in the body.
  std::vector<PureConstant> defaults;
  // Aligned with defaults: null for a literal default, else the expression.
  DefaultExprs default_exprs;
  // Per parameter; may be shorter than params.
  std::vector<std::optional<vm::TypeAnnotation>> annotations;
  int32_t vararg_idx = -1;
  const ir::IR* body = nullptr;
  std::string name;
  uint32_t depth = 0;
  // Where the function expression stands: the position of the parameter checks and defaults.
  uint32_t position = 0;
};

// One level of recursion over the IR, counted in PureCompiler::nesting. The dispatcher takes one
// per node; constructs that recurse on their own (patterns, targets) take one per level.
using NestingGuard = NestingLevel<PureCompiler>;
// The RecursionError when one more level would pass kMaxCompileNesting, else success. Asked for
// every node, so the test is inline and only the error is made out of line.
CompileStatus nesting_too_deep();
inline CompileStatus check_nesting(const PureCompiler& c) {
  if (c.nesting < kMaxCompileNesting) [[likely]]
    return {};
  return nesting_too_deep();
}

PureCompiler new_pure_compiler();
// `may_hold_decimal` false (the semantic stage found none) spares the search for a Decimal
// literal that otherwise comes first.
CompileResult<PureCompileOutput> pure_compile_program(PureCompiler& c, const ir::IR& program,
                                                      bool may_hold_decimal = true);
CompileResult<PureCodeObject> pure_compile_function(PureCompiler& c, PureFunctionRequest&& request);
// Compiles a function nested in the current code with a per-function part and finally stack of
// its own, and puts the current ones back afterwards, on success and on error alike. The request
// is consumed in place down to the body's compiler: moved at each level, its lists in place cost
// more than the rest of the call.
CompileResult<PureCodeObject> compile_nested_function(PureCompiler& c, PureFunctionRequest&& request);
CompileStatus pure_compile_node(PureCompiler& c, const ir::IR& node);
void reset_function_state(PureCompiler& c);
PureCodeObject pure_finish(PureCompiler& c);

// Shared by the constructs.
CompileStatus pure_compile_statements(PureCompiler& c, const ir::NodeList& statements);
// Compiles a node whose value is taken (a body, a returned value): a store statement, which
// leaves nothing, is followed by nil.
CompileStatus pure_compile_valued(PureCompiler& c, const ir::IR& node);
uint32_t pure_nil_constant(PureCompiler& c);
// A new str constant (interned) and its index.
uint32_t pure_str_constant(PureCompiler& c, std::string_view text);
// The literal's constant word, owning its reference; literal nodes only.
CompileResult<PureConstant> pure_literal_constant(const ir::IR& node);
bool is_literal_node(const ir::IR& node);

}  // namespace velmor::engine
