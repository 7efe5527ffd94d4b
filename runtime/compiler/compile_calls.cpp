// Calls, the list, tuple and dict displays, and the return-type check of a call of the unified
// compiler: the shared construct compilers (engine/compiler/construct_calls.h and
// construct_expressions.h) over both node sources, and the keyword names as a Python tuple.
#include <fmt/format.h>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_calls.h"
#include "engine/compiler/construct_expressions.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IROpCode;
using vm::OpCode;
using vm::PyRef;

// Compiles the keyword values in entry order and collects their names in the same order, so name i
// belongs to the i-th value pushed. The result is the constant index of the name tuple; without
// keywords that is an empty tuple and no value is compiled.
Read<std::uint32_t> compile_keyword_values(UnifiedState& s, const KwargsRef& kwargs) {
  auto entries = kwargs_items(kwargs);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  const std::size_t k = entries->size();
  PyRef names = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(k)));
  if (!names) return tl::unexpected(vm::PyError::fetch());
  for (std::size_t i = 0; i < k; ++i) {
    auto& [name, value] = (*entries)[i];
    if (auto compiled = compile_node(s, value); !compiled) return tl::unexpected(std::move(compiled.error()));
    PyObject* text = ir::new_text(name);
    if (!text) return tl::unexpected(vm::PyError::fetch());
    // The tuple takes over the new reference, so text needs no release. An early return leaves the
    // later slots null, which tuple deallocation accepts.
    PyTuple_SET_ITEM(names.get(), static_cast<Py_ssize_t>(i), text);
  }
  return intern_py_constant(s, names.get());
}

Status compile_call(UnifiedState& s, const NodeRef& callee, const std::vector<NodeRef>& args, const KwargsRef& kwargs,
                    bool tail) {
  return engine::constructs::compile_call(s, callee, args, kwargs, tail);
}

// Splits the flat operand form, where the callee comes first: [f, 1, 2] becomes callee f with
// arguments [1, 2]. The empty check must precede the read of operands[0]. Callers that already
// hold the callee separately use compile_call directly.
Status compile_call_op(UnifiedState& s, const std::vector<NodeRef>& operands, const KwargsRef& kwargs, bool tail) {
  if (operands.empty()) return compile_error(PyExc_SyntaxError, msg::kCallWithoutCallee);
  std::vector<NodeRef> args;
  for (std::size_t i = 1; i < operands.size(); ++i) args.push_back(operands[i].clone());
  return compile_call(s, operands[0], args, kwargs, tail);
}

Status compile_display(UnifiedState& s, IROpCode which, const std::vector<NodeRef>& elements) {
  if (which == IROpCode::DictLiteral) return engine::constructs::compile_dict_display(s, elements);
  // Any opcode other than DictLiteral and ListLiteral builds a tuple here, so callers must pass
  // only display opcodes.
  return engine::constructs::compile_build(s, which == IROpCode::ListLiteral ? OpCode::BuildList : OpCode::BuildTuple,
                                           elements);
}

Status compile_check_return(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_check_return(s, operands);
}

}  // namespace velmor::compiler
