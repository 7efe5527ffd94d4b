// Bodies, blocks, conditionals, while loops and the early exits return, break and continue of
// the unified compiler: the shared construct compilers (engine/compiler/construct_flow.h) over
// both node sources, the dispatch of statements, and the question whether a Python tree may
// run code that reads module variables.
#include <fmt/format.h>

#include <unordered_set>

#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_exceptions.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/control_flow.h"
#include "engine/compiler/pure_compiler.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/op_object.h"

namespace velmor::compiler {

using ir::IROpCode;
using vm::OpCode;
using vm::PyRef;

namespace statements_detail {

// Whether a Python object may reach code reading module variables: a list or tuple through its
// items, an Op by its opcode or its arguments, a Call or Broadcast object. Containers are
// visited once each, so a tree that contains itself ends.
bool py_contains_call(PyObject* root) {
  // An explicit work list takes the place of recursion, so a deeply nested tree does not use up
  // the C++ stack. Each entry holds a reference of its own.
  std::vector<PyRef> work;
  work.push_back(PyRef::borrow(root));
  std::unordered_set<PyObject*> seen;
  while (!work.empty()) {
    PyRef node = std::move(work.back());
    work.pop_back();
    PyObject* o = node.get();
    if (auto ident = py_op_ident(o)) {
      // The range is tested before the cast, so a number outside 1 to kIROpCodeCount is not
      // treated as an opcode. Such an Op is still searched through its arguments.
      if (*ident >= 1 && *ident <= ir::kIROpCodeCount &&
          engine::constructs::may_read_module_scope(static_cast<IROpCode>(*ident)))
        return true;
      o = py_args_or_self(o).get();
      // An Op without arguments has nothing left to search.
      if (!o || o == Py_None) continue;
    } else if (!PyList_Check(o) && !PyTuple_Check(o)) {
      // These two are recognised by type name and end the search at once. Other objects that are
      // no Op, list or tuple are leaves, and their attributes are not searched.
      const std::string type = type_name(o);
      if (type == "Call" || type == "Broadcast") return true;
      continue;
    }
    // Only containers are recorded, not leaves. A tuple that is reached from two places is
    // expanded the first time and skipped the second.
    if (!seen.insert(o).second) continue;
    PyRef items = PyRef::steal(PySequence_Fast(o, ""));
    // Arguments that cannot be read as a sequence are passed over, and the error is cleared so
    // that it does not surface in a later Python call.
    if (!items) {
      PyErr_Clear();
      continue;
    }
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i)
      work.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(items.get(), i)));
  }
  return false;
}

}  // namespace statements_detail

using namespace statements_detail;

// An empty optional means that the opcode is no statement and nothing was compiled, so the caller
// has to handle it another way. A Status, success or failure, means that the statement was dealt
// with here. The two outcomes must be kept apart: a failed compile is a filled optional holding an
// error.
std::optional<Status> dispatch_statement(UnifiedState& s, IROpCode opcode, const std::vector<NodeRef>& operands) {
  switch (opcode) {
    case IROpCode::OpBlock: return compile_block(s, operands);
    case IROpCode::OpIf: return compile_if(s, operands);
    case IROpCode::OpWhile: return compile_while(s, operands);
    case IROpCode::OpFor: return compile_for(s, operands);
    case IROpCode::OpReturn: return compile_return(s, operands);
    // Break and continue work from the state alone; operands given with them are ignored.
    case IROpCode::OpBreak: return compile_break(s);
    case IROpCode::OpContinue: return compile_continue(s);
    case IROpCode::OpMatch: return compile_match(s, operands);
    case IROpCode::OpTry: return compile_try(s, operands);
    case IROpCode::OpRaise: return compile_raise(s, operands);
    default: return std::nullopt;
  }
}

// Only tests the depth and does not change it, so a recursive caller has to raise the count itself
// after the check, as the pattern walks do with UnifiedNesting. A nesting equal to the limit is
// already refused: with a limit of 3, depths 0, 1 and 2 pass.
Status check_nesting(const UnifiedState& s) {
  if (s.nesting < engine::kMaxCompileNesting) return {};
  return compile_error(PyExc_RecursionError, fmt::format(engine::msg::kNestingTooDeep, engine::kMaxCompileNesting));
}

// Has no way to report a failure: on the Python side, parts that cannot be read count as
// containing no call.
bool contains_call_or_closure(const NodeRef& node) {
  if (node.is_ir()) return engine::pure_contains_call_or_closure(node.ir());
  return py_contains_call(node.py());
}

// The result is a borrowed reference to a built-in exception class, so callers must not release
// it.
PyObject* error_class(engine::CompileErrorKind kind) {
  using K = engine::CompileErrorKind;
  switch (kind) {
    case K::TypeError: return PyExc_TypeError;
    case K::ValueError: return PyExc_ValueError;
    case K::IndexError: return PyExc_IndexError;
    case K::NotImplemented: return PyExc_NotImplementedError;
    case K::RecursionError: return PyExc_RecursionError;
    // These two leave the switch and share the return below it, as would a kind that has no case
    // here.
    case K::SyntaxError:
    case K::UnsupportedLiteral: break;
  }
  return PyExc_SyntaxError;
}

// From here on the functions only forward to the shared constructs, giving the rest of the unified
// compiler plain functions to call. A change in how one of these statements compiles belongs in
// the shared construct, where it affects the other users too.
std::uint64_t declare_loop_accumulator(UnifiedState& s) { return engine::constructs::declare_loop_accumulator(s); }
Status compile_valued(UnifiedState& s, const NodeRef& node) { return engine::constructs::compile_valued(s, node); }
Status compile_value_body(UnifiedState& s, const NodeRef& node) {
  return engine::constructs::compile_value_body(s, node);
}
Status compile_discarded_body(UnifiedState& s, const NodeRef& node) {
  return engine::constructs::compile_discarded_body(s, node);
}
Status compile_block(UnifiedState& s, const std::vector<NodeRef>& statements) {
  return engine::constructs::compile_block(s, statements);
}
Status compile_if(UnifiedState& s, const std::vector<NodeRef>& operands) { return engine::constructs::compile_if(s, operands); }
Status compile_while(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_while(s, operands);
}
Status compile_return(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_return(s, operands);
}
Status compile_break(UnifiedState& s) { return engine::constructs::compile_break(s); }
Status compile_continue(UnifiedState& s) { return engine::constructs::compile_continue(s); }

}  // namespace velmor::compiler
