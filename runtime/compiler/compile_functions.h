// Functions, lambdas and methods in the unified compiler, and the constructs built on them: user
// type definitions (compile_types.cpp) and the ND, broadcast and f-string operators
// (compile_nd.cpp).
//
// Each function is compiled by a fresh compiler state into a code object of its own, which the
// enclosing code holds as a constant (a Python CodeObject) and turns into a function value at
// run time with MakeFunction. Closures capture by name; the state's closure patching
// (core/vm/closure_patch.h) lets functions stored in one block see each other.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/compiler/unified_compiler.h"

namespace velmor::compiler {

// What one function, lambda or method is compiled from.
struct FunctionRequest {
  std::vector<std::string> params;  // in order, the variadic one included
  // One per parameter that declares a default: the literal value, or the unbound marker when
  // the default is computed in the callee from the matching entry of default_exprs.
  std::vector<OwnedValue> defaults;
  std::vector<std::optional<NodeRef>> default_exprs;  // aligned with defaults
  std::vector<vm::TypeAnnotation> annotations;       // may be shorter than params
  std::int32_t vararg_idx = -1;
  NodeRef body = NodeRef::borrowing(Py_None);
  std::string name;
  std::uint32_t depth = 0;  // of the compiler making the request
  // The source position current where the function is made: the parameter checks and defaults
  // report it (an error at entry points at the function, not at the start of the file).
  std::uint32_t position = 0;
};

// The request for a parsed parameter list.
FunctionRequest function_request(ParsedParams params, NodeRef body, std::string name, std::uint32_t depth);

// Compiles the function in the given state (reset first): parameters in slots 0, 1, …, the
// callee-side defaults and annotation checks, the body, Return 0.
Read<vm::CodeObject> compile_function_body(UnifiedState& fresh, FunctionRequest request);
// Compiles the function in a fresh state and notes what it reads in the enclosing one.
Read<vm::CodeObject> compile_nested_function(UnifiedState& outer, FunctionRequest request);
// The ND engine's copy of a function's IR: a count (1 or 2), the body, and the parameter list
// when that is native IR too. None for a Python body.
vm::IrPayload encode_ir_payload(const NodeRef& body, const NodeRef& params);
// The finished code as a Python CodeObject.
vm::PyRef wrap_function_code(vm::CodeObject code, vm::IrPayload payload);
// The index of a new constant holding the code object.
Read<std::uint32_t> make_code_constant(UnifiedState& s, vm::CodeObject code, vm::IrPayload payload);

Status compile_fn_def(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_lambda(UnifiedState& s, const std::vector<NodeRef>& operands);

// compile_types.cpp
Status compile_struct(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_trait_def(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_enum(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_union(UnifiedState& s, const std::vector<NodeRef>& operands);

// compile_nd.cpp
Status compile_broadcast(UnifiedState& s, const std::vector<NodeRef>& operands);
Status compile_nd_operator(UnifiedState& s, vm::OpCode op, const std::vector<NodeRef>& operands);
Status compile_fstring(UnifiedState& s, const std::vector<NodeRef>& operands);

}  // namespace velmor::compiler
