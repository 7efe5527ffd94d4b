// Calls, function definitions, lambdas and parameter lists in the pure compiler. A function
// body becomes an entry of PureCompiler::function_codes; the enclosing code refers to it by a
// function reference constant (a tag-7 word) and makes the function value at run time with
// MakeFunction. Non-literal parameter defaults are computed in the callee (JumpIfBound).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/ir/ir.h"
#include "core/vm/code_object.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine {

// The request fields read from a parameter-list node (a List or Tuple; any other node means no
// parameters). Parameter names and default expressions are borrowed from the node.
struct ParamList {
  ParamNames params;
  std::vector<PureConstant> defaults;
  DefaultExprs default_exprs;
  std::vector<std::optional<vm::TypeAnnotation>> annotations;
  int32_t vararg_idx = -1;
};

ParamList read_param_list(const ir::IR& node);
// The parameter defaults fixed at compile time (Int, Float, String, Bool, None literals); every
// other default expression runs in the callee.
bool is_default_literal(const ir::IR& node);

// A call: the method form (receiver, arguments, CallMethod) for obj.m(…) without keywords or
// tail flag; otherwise callee, arguments, then CallKw, TailCall or Call.
CompileStatus pure_compile_call(PureCompiler& c, const ir::IR& callee, std::span<const ir::IR> args,
                                const ir::KwargsMap& kwargs, bool tail);
// Op Call: operand 0 is the callee.
CompileStatus pure_compile_call_op(PureCompiler& c, const ir::OpNode& op);
// FnDef [name, params, body]: defines the function and stores it under its name; leaves nothing.
CompileStatus pure_compile_fn_def(PureCompiler& c, const ir::NodeList& operands);
// OpLambda [params, body]: leaves the function value.
CompileStatus pure_compile_lambda(PureCompiler& c, const ir::NodeList& operands);

// The binary encoding of [body, parameter list] kept with a function's code.
vm::IrPayload encode_function_payload(const ir::IR& body, const ir::IR& params);

// Compiles one function, lambda or method body and appends its code to function_codes; the
// result is the function reference word.
CompileResult<PureValue> compile_function_code(PureCompiler& c, const ir::IR& params, const ir::IR& body,
                                               std::string name, bool is_pure);

}  // namespace velmor::engine
