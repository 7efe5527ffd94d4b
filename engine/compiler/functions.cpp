// Calls, function definitions and lambdas. Closures capture by name: a nested body that reads a
// name it did not declare compiles LoadScope and finds it at run time in the scope chain that
// MakeFunction captures.
#include "engine/compiler/functions.h"

#include <memory>
#include <utility>
#include <vector>

#include "core/ir/ir_binary.h"
#include "core/vm/instruction_args.h"
#include "core/vm/type_annotation.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_calls.h"
#include "engine/compiler/construct_functions.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/pure_construct_ops.h"
#include "engine/pure_builders.h"

namespace velmor::engine {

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

ParamList read_param_list(const ir::IR& node) {
  ParamList out;
  const ir::NodeList* entries = shapes::list_or_tuple(node);
  if (!entries) return out;
  // At most one allocation per list: growing them a parameter at a time costs one for every
  // doubling. The names and default expressions of a short list stay in place; the defaults get
  // theirs at the first parameter that has a default, so a function with none allocates
  // nothing; the annotations (which may stop short of the last parameters) get theirs at the
  // first annotation, so a list without one allocates none.
  out.params.reserve(entries->size());
  auto reserve_defaults = [&] {
    if (out.defaults.capacity() != 0) return;
    out.defaults.reserve(entries->size());
    out.default_exprs.reserve(entries->size());
  };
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
    reserve_defaults();
    const ir::IR& value = (*parts)[1];
    if (is_default_literal(value)) {
      // A plain literal cannot fail to convert.
      out.defaults.push_back(std::move(*pure_literal_constant(value)));
      out.default_exprs.push_back(nullptr);
    } else {
      out.defaults.push_back(PureConstant::adopt(kUnboundDefault));
      out.default_exprs.push_back(&value);
    }
    if (parts->size() >= 3) {
      if (auto text = shapes::name_text((*parts)[2])) {
        if (out.annotations.capacity() == 0) out.annotations.reserve(entries->size());
        out.annotations.resize(out.params.size());
        out.annotations.back() = vm::parse_type_annotation(*text);
      }
    }
  }
  return out;
}

vm::IrPayload encode_function_payload(const ir::IR& body, const ir::IR& params) {
  // Written into one buffer kept for the thread and copied out at its exact size: a vector of its
  // own per function would grow by doubling (several allocations) and keep up to twice its bytes.
  thread_local std::vector<uint8_t> scratch;
  constexpr std::size_t kKeptScratch = std::size_t{1} << 20;
  scratch.clear();
  scratch.push_back(2);
  const ir::IR* const trees[] = {&body, &params};
  ir::ir_write_binary_all(trees, scratch);
  vm::IrPayload bytes = vm::IrPayload::copy_of(scratch);
  if (scratch.capacity() > kKeptScratch) std::vector<uint8_t>().swap(scratch);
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
  request.depth = c.state().depth;
  request.position = c.state().current_position;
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
  return constructs::compile_call(c, callee, args, kwargs, tail);
}

CompileStatus pure_compile_call_op(PureCompiler& c, const ir::OpNode& op) {
  if (auto r = shapes::require_operands("Call", 1, op.args.size()); !r) return r;
  return pure_compile_call(c, op.args[0], std::span<const ir::IR>(op.args).subspan(1), op.kwargs, op.tail);
}

CompileStatus pure_compile_fn_def(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_fn_def(c, operands);
}

CompileStatus pure_compile_lambda(PureCompiler& c, const ir::NodeList& operands) {
  return constructs::compile_lambda(c, operands);
}

}  // namespace velmor::engine

namespace velmor::engine::constructs {

CompileResult<uint32_t> ConstructOps<PureCompiler>::compile_keywords(PureCompiler& c, const ir::KwargsMap& kwargs) {
  std::vector<PureRef> names;
  names.reserve(kwargs.size());
  for (const auto& [name, value] : kwargs) {
    if (auto r = pure_compile_node(c, value); !r) return tl::unexpected(std::move(r.error()));
    names.push_back(PureRef::adopt(make_str(name)));
  }
  return vm::intern_constant(c.state(), PureConstant::adopt(make_tuple(std::move(names))));
}

}  // namespace velmor::engine::constructs
