// Calls, the list, tuple and dict displays, and the return-type check of a call. The argument
// packing of the call instructions is the contract with the VM: CallKw holds the keyword count
// in bits 0-7 and the positional count above it; CallMethod the positional count in bits 0-15
// and the method name's index above it.
#include <fmt/format.h>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_expressions.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IROpCode;
using vm::OpCode;
using vm::PyRef;

namespace compile_calls_detail {

Status compile_each(UnifiedState& s, const std::vector<NodeRef>& nodes) {
  for (const NodeRef& n : nodes)
    if (auto compiled = compile_node(s, n); !compiled) return compiled;
  return {};
}

bool has_keywords(const KwargsRef& kwargs) {
  if (kwargs.map()) return !kwargs.map()->empty();
  return kwargs.dict() && PyDict_Check(kwargs.dict()) && PyDict_Size(kwargs.dict()) > 0;
}

}  // namespace compile_calls_detail

using namespace compile_calls_detail;

Status compile_call(UnifiedState& s, const NodeRef& callee, const std::vector<NodeRef>& args, const KwargsRef& kwargs,
                    bool tail) {
  const bool keywords = has_keywords(kwargs);
  const std::size_t n = args.size();
  // The method form holds the positional count in 16 bits: a longer call takes the plain form.
  if (!tail && !keywords && n <= 0xFFFF) {
    if (auto parts = method_call_parts(callee)) {
      if (auto compiled = compile_node(s, parts->first); !compiled) return compiled;
      if (auto compiled = compile_each(s, args); !compiled) return compiled;
      const uint32_t name = vm::intern_name(s, parts->second);
      auto arg = vm::args::call_method(n, name);
      if (!arg) return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kTooManyNamesForMethodCall, name));
      vm::emit(s, OpCode::CallMethod, *arg);
      return {};
    }
  }
  if (auto compiled = compile_node(s, callee); !compiled) return compiled;
  if (auto compiled = compile_each(s, args); !compiled) return compiled;
  if (!keywords) {
    vm::emit(s, tail ? OpCode::TailCall : OpCode::Call, static_cast<uint32_t>(n));
    return {};
  }
  auto entries = kwargs_items(kwargs);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  const std::size_t k = entries->size();
  if (k > 0xFF) return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kTooManyKeywordArguments, k));
  if (n > 0xFFFFFF) return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kTooManyPositionalArguments, n));
  PyRef names = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(k)));
  if (!names) return tl::unexpected(vm::PyError::fetch());
  for (std::size_t i = 0; i < k; ++i) {
    auto& [name, value] = (*entries)[i];
    if (auto compiled = compile_node(s, value); !compiled) return compiled;
    PyObject* text = ir::new_text(name);
    if (!text) return tl::unexpected(vm::PyError::fetch());
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), text);
  }
  vm::emit(s, OpCode::LoadConst, intern_py_constant(s, names.get()));
  vm::emit(s, OpCode::CallKw, static_cast<uint32_t>((n << 8) | k));
  return {};
}

Status compile_call_op(UnifiedState& s, const std::vector<NodeRef>& operands, const KwargsRef& kwargs, bool tail) {
  if (operands.empty()) return compile_error(PyExc_SyntaxError, msg::kCallWithoutCallee);
  std::vector<NodeRef> args;
  for (std::size_t i = 1; i < operands.size(); ++i) args.push_back(operands[i].clone());
  return compile_call(s, operands[0], args, kwargs, tail);
}

Status compile_display(UnifiedState& s, IROpCode which, const std::vector<NodeRef>& elements) {
  if (which == IROpCode::DictLiteral) return engine::constructs::compile_dict_display(s, elements);
  return engine::constructs::compile_build(s, which == IROpCode::ListLiteral ? OpCode::BuildList : OpCode::BuildTuple,
                                           elements);
}

Status compile_check_return(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_check_return(s, operands);
}

}  // namespace velmor::compiler
