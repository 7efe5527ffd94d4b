// Functions, lambdas and the naming of lambdas by assignment.
#include "runtime/compiler/compile_functions.h"

#include <fmt/format.h>

#include <memory>
#include <utility>

#include "core/ir/ir_binary.h"
#include "core/vm/function_prologue.h"
#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_functions.h"
#include "engine/compiler/functions.h"
#include "engine/compiler/pure_compiler.h"
#include "runtime/code/py_code_object.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/value/py_convert.h"

namespace velmor::compiler {

using ir::IROpCode;
using vm::OpCode;
using vm::PyRef;


// Turns a parameter list and a body into a code object, and that into a constant of the enclosing
// code. function_code_constant runs the whole chain: the parsed parameters become a request,
// compile_nested_function compiles it in a state of its own, and the result is wrapped as a Python
// object with the binary form of its IR attached, then interned in the enclosing state. An error
// in parsing or compiling returns before the constant is made. The definition and lambda entry
// points hand their operands to the shared constructs.
FunctionRequest function_request(ParsedParams params, NodeRef body, std::string name, std::uint32_t depth) {
  FunctionRequest request;
  request.params = std::move(params.names);
  request.defaults = std::move(params.defaults);
  request.default_exprs = std::move(params.default_exprs);
  request.annotations = std::move(params.annotations);
  request.vararg_idx = params.vararg_idx;
  request.body = std::move(body);
  request.name = std::move(name);
  request.depth = depth;
  return request;
}

Read<vm::CodeObject> compile_function_body(UnifiedState& s, FunctionRequest request) {
  return engine::constructs::compile_function_body(s, std::move(request));
}

Read<vm::CodeObject> compile_nested_function(UnifiedState& outer, FunctionRequest request) {
  UnifiedState fresh;
  fresh.nesting = outer.nesting;  // the depth limit holds through nested functions
  // Replaces whatever position the request carried; function_request leaves it at 0.
  request.position = outer.current_position;
  auto code = compile_function_body(fresh, std::move(request));
  // Runs whether or not the compile succeeded, and has to come before the return, since fresh
  // holds the reads and ends with this function.
  vm::note_nested_function(outer, vm::function_scope_reads(fresh));
  return code;
}

vm::IrPayload encode_ir_payload(const NodeRef& body, const NodeRef& params) {
  if (!body.is_ir()) return nullptr;
  if (params.is_ir()) return engine::encode_function_payload(body.ir(), params.ir());
  // The count byte is 1 because only the body follows; parameters that are not native IR are left
  // out.
  std::vector<uint8_t> bytes{1};
  ir::ir_write_binary(body.ir(), bytes);
  return vm::IrPayload::copy_of(bytes);
}

PyRef wrap_function_code(vm::CodeObject code, vm::IrPayload payload) {
  // The payload has to be attached before the code is moved into shared ownership on the next
  // line.
  code.ir_payload = std::move(payload);
  return vm::wrap_code_object(vm::share_code_object(std::move(code)));
}

Read<std::uint32_t> make_code_constant(UnifiedState& s, vm::CodeObject code, vm::IrPayload payload) {
  PyRef object = wrap_function_code(std::move(code), std::move(payload));
  auto value = vm::from_pyobject(object.get());
  if (!value) return tl::unexpected(std::move(value.error()));
  return vm::intern_constant(s, OwnedValue::adopt(*value));
}

Read<std::uint32_t> function_code_constant(UnifiedState& s, const NodeRef& params, const NodeRef& body,
                                           std::string name, bool is_pure) {
  auto parsed = parse_param_list(params);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  // The body is cloned because the original is read again below for the payload.
  auto code = compile_nested_function(s, function_request(std::move(*parsed), body.clone(), std::move(name), s.depth));
  if (!code) return tl::unexpected(std::move(code.error()));
  // Purity is not part of the request, so it is set on the finished code, before that is moved
  // into the constant.
  code->is_pure = is_pure;
  return make_code_constant(s, std::move(*code), encode_ir_payload(body, params));
}

Status compile_fn_def(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_fn_def(s, operands);
}

Status compile_lambda(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_lambda(s, operands);
}

}  // namespace velmor::compiler
