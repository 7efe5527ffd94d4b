// Calls, function definitions and lambdas. Closures capture by name: a nested body that reads a
// name it did not declare compiles LoadScope and finds it at run time in the scope chain that
// MakeFunction captures.
#include "engine/compiler/functions.h"

#include <memory>
#include <utility>

#include "core/ir/ir_binary.h"
#include "core/vm/instruction_args.h"
#include "core/vm/type_annotation.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/pure_builders.h"

namespace velmor::engine {

namespace fn_detail {

using ir::IRKind;
using vm::OpCode;

}  // namespace fn_detail

bool is_default_literal(const ir::IR& node) {
  switch (node.kind()) {
    case ir::IRKind::Int:
    case ir::IRKind::Float:
    case ir::IRKind::String:
    case ir::IRKind::Bool:
    case ir::IRKind::None:
      return true;
    default:
      return false;
  }
}

namespace fn_detail {

// A star argument (the pair ["*", xs]) has no call instruction to spread into; compiled as a
// value it would pass the pair itself, so it is refused.
CompileStatus compile_args(PureCompiler& c, std::span<const ir::IR> args) {
  for (const ir::IR& arg : args) {
    if (shapes::is_star_pair(arg)) return compile_error(CompileErrorKind::NotImplemented, msg::kStarArgument);
    if (auto r = pure_compile_node(c, arg); !r) return r;
  }
  return {};
}

// LoadConst of the reference and MakeFunction, named or anonymous.
CompileStatus emit_make_function(PureCompiler& c, PureValue ref, std::optional<std::string_view> name) {
  auto& s = c.state;
  vm::emit(s, OpCode::LoadConst, vm::intern_constant(s, PureConstant::adopt(ref)));
  std::optional<uint64_t> name_index;
  if (name) name_index = vm::intern_name(s, *name);
  auto arg = vm::args::make_function(name_index);
  if (!arg) return compile_error(CompileErrorKind::SyntaxError, msg::kTooManyNames, *name_index);
  vm::emit(s, OpCode::MakeFunction, *arg);
  return {};
}

}  // namespace fn_detail

ParamList read_param_list(const ir::IR& node) {
  ParamList out;
  const ir::NodeList* entries = shapes::list_or_tuple(node);
  if (!entries) return out;
  for (const ir::IR& entry : *entries) {
    if (auto name = shapes::name_text(entry)) {
      out.params.emplace_back(*name);
      continue;
    }
    const ir::NodeList* parts = shapes::list_or_tuple(entry);
    if (!parts || parts->size() < 2) continue;
    const ir::IR& first = (*parts)[0];
    if (parts->size() == 2 && shapes::name_text(first) == std::optional<std::string_view>("*")) {
      out.vararg_idx = static_cast<int32_t>(out.params.size());
      out.params.emplace_back(shapes::name_or_empty((*parts)[1]));
      continue;
    }
    out.params.emplace_back(shapes::name_or_empty(first));
    const ir::IR& value = (*parts)[1];
    if (is_default_literal(value)) {
      // A plain literal cannot fail to convert.
      out.defaults.push_back(std::move(*pure_literal_constant(value)));
      out.default_exprs.push_back(nullptr);
    } else {
      out.defaults.push_back(PureConstant::adopt(kUnboundDefault));
      out.default_exprs.push_back(&value);
    }
    out.annotations.resize(out.params.size());
    if (parts->size() >= 3)
      if (auto text = shapes::name_text((*parts)[2])) out.annotations.back() = vm::parse_type_annotation(*text);
  }
  return out;
}

vm::IrPayload encode_function_payload(const ir::IR& body, const ir::IR& params) {
  auto bytes = std::make_shared<std::vector<uint8_t>>();
  bytes->push_back(2);
  ir::ir_write_binary(body, *bytes);
  ir::ir_write_binary(params, *bytes);
  return bytes;
}

CompileResult<PureValue> compile_function_code(PureCompiler& c, const ir::IR& params, const ir::IR& body,
                                               std::string name, bool is_pure) {
  ParamList list = read_param_list(params);
  PureFunctionRequest request;
  request.params = std::move(list.params);
  request.defaults = std::move(list.defaults);
  request.default_exprs = std::move(list.default_exprs);
  request.annotations = std::move(list.annotations);
  request.vararg_idx = list.vararg_idx;
  request.body = &body;
  request.name = std::move(name);
  request.depth = c.state.depth;
  request.position = c.state.current_position;
  auto code = compile_nested_function(c, std::move(request));
  if (!code) return tl::unexpected(std::move(code.error()));
  code->ir_payload = encode_function_payload(body, params);
  code->is_pure = is_pure;
  const uint64_t index = uint64_t{c.function_base} + c.function_codes.size();
  if (index > UINT32_MAX) return compile_error(CompileErrorKind::SyntaxError, msg::kTooManyFunctions, index);
  c.function_codes.push_back(std::move(*code));
  return pure_func_index(static_cast<uint32_t>(index));
}

CompileStatus pure_compile_call(PureCompiler& c, const ir::IR& callee, std::span<const ir::IR> args,
                                const ir::KwargsMap& kwargs, bool tail) {
  using vm::OpCode;
  auto& s = c.state;
  const size_t n = args.size();

  // obj.m(…): the receiver and the arguments, and the method called by name.
  if (!tail && kwargs.empty() && shapes::is_op(callee, ir::IROpCode::GetAttr) && callee.op().args.size() >= 2 &&
      n <= 0xFFFF) {
    if (auto method = shapes::name_text(callee.op().args[1])) {
      if (auto r = pure_compile_node(c, callee.op().args[0]); !r) return r;
      if (auto r = fn_detail::compile_args(c, args); !r) return r;
      const uint32_t name_index = vm::intern_name(s, *method);
      auto arg = vm::args::call_method(n, name_index);
      if (!arg) return compile_error(CompileErrorKind::SyntaxError, msg::kTooManyNamesForMethodCall, name_index);
      vm::emit(s, OpCode::CallMethod, *arg);
      return {};
    }
  }

  if (!kwargs.empty()) {
    if (kwargs.size() > 0xFF)
      return compile_error(CompileErrorKind::SyntaxError, msg::kTooManyKeywordArguments, kwargs.size());
    if (n > 0xFFFFFF) return compile_error(CompileErrorKind::SyntaxError, msg::kTooManyPositionalArguments, n);
  }
  if (auto r = pure_compile_node(c, callee); !r) return r;
  if (auto r = fn_detail::compile_args(c, args); !r) return r;
  if (kwargs.empty()) {
    vm::emit(s, tail ? OpCode::TailCall : OpCode::Call, static_cast<uint32_t>(n));
    return {};
  }
  // A call with keywords is never a tail call.
  std::vector<PureRef> names;
  names.reserve(kwargs.size());
  for (const auto& [name, value] : kwargs) {
    if (auto r = pure_compile_node(c, value); !r) return r;
    names.push_back(PureRef::adopt(make_str(name)));
  }
  vm::emit(s, OpCode::LoadConst, vm::intern_constant(s, PureConstant::adopt(make_tuple(std::move(names)))));
  vm::emit(s, OpCode::CallKw, *vm::args::call_kw(n, kwargs.size()));
  return {};
}

CompileStatus pure_compile_call_op(PureCompiler& c, const ir::OpNode& op) {
  if (auto r = shapes::require_operands("Call", 1, op.args.size()); !r) return r;
  return pure_compile_call(c, op.args[0], std::span<const ir::IR>(op.args).subspan(1), op.kwargs, op.tail);
}

CompileStatus pure_compile_fn_def(PureCompiler& c, const ir::NodeList& operands) {
  if (auto r = shapes::require_args("fn_def", 3, operands.size()); !r) return r;
  const std::string name(shapes::name_text(operands[0]).value_or("<fn>"));
  auto ref = compile_function_code(c, operands[1], operands[2], name, false);
  if (!ref) return tl::unexpected(std::move(ref.error()));
  if (auto r = fn_detail::emit_make_function(c, *ref, name); !r) return r;
  vm::store_name(c.state, name);
  return {};
}

CompileStatus pure_compile_lambda(PureCompiler& c, const ir::NodeList& operands) {
  auto& s = c.state;
  if (auto r = shapes::require_args("lambda", 2, operands.size()); !r) return r;
  // Taken here, so that lambdas inside this one do not inherit them.
  std::optional<std::string> name = std::exchange(s.pending_lambda_name, std::nullopt);
  const bool is_pure = std::exchange(s.pure_lambda, false);
  auto ref = compile_function_code(c, operands[0], operands[1], name.value_or("<lambda>"), is_pure);
  if (!ref) return tl::unexpected(std::move(ref.error()));
  return fn_detail::emit_make_function(c, *ref, name ? std::optional<std::string_view>(*name) : std::nullopt);
}

}  // namespace velmor::engine
