// For loops of the unified compiler: the shared construct compilers
// (engine/compiler/construct_loops.h) over both node sources, and the unified compiler's rules
// for reading a range call, its step and a loop target.
#include <fmt/format.h>

#include <optional>

#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_exceptions.h"
#include "engine/compiler/construct_loops.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/op_object.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace loops_detail {

bool is_int_literal_node(const NodeRef& node) {
  return node.is_ir() ? node.ir().is(IRKind::Int) || node.ir().is(IRKind::BigInt)
                      : PyLong_Check(node.py()) && !PyBool_Check(node.py());
}

std::string_view for_target_label(const IR& node) {
  return node.is(IRKind::Op) ? ir::ir_opcode_name(node.op().opcode) : ir::ir_kind_name(node.kind());
}

tl::unexpected<vm::PyError> unsupported_for_target(const IR& node) {
  return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kUnsupportedForTarget, for_target_label(node)));
}

}  // namespace loops_detail

using namespace loops_detail;

// A range call the fast path may take: no keywords (range takes none; the general loop lets the
// call itself say so).
Read<std::optional<std::vector<NodeRef>>> range_loop_args(const NodeRef& iterable) {
  using Args = std::optional<std::vector<NodeRef>>;
  if (!is_range_call(iterable)) return Args();
  if (iterable.is_ir()) {
    const IR& n = iterable.ir();
    if (!(n.is(IRKind::Call) ? n.call().kwargs.empty() : n.op().kwargs.empty())) return Args();
  } else {
    auto* op = reinterpret_cast<ir::OpObject*>(iterable.py());
    if (op->kwargs && !(PyDict_Check(op->kwargs) && PyDict_Size(op->kwargs) == 0)) return Args();
  }
  auto args = range_call_args(iterable);
  if (!args) return tl::unexpected(std::move(args.error()));
  return Args(std::move(*args));
}

// The step: an integer literal (a Python int) or the negation of one. None when it does not fit
// a 64-bit integer: the general loop handles that range.
Read<std::optional<std::int64_t>> range_loop_step(const std::vector<NodeRef>& args) {
  using Step = std::optional<std::int64_t>;
  if (args.size() < 3) return Step(1);
  const NodeRef& step = args[2];
  if (step.is_ir()) {
    if (step.ir().is(IRKind::Int)) return Step(step.ir().int_value());
    if (step.ir().is(IRKind::BigInt)) return Step();
  } else if (is_int_literal_node(step)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(step.py(), &overflow);
    if (v == -1 && PyErr_Occurred()) return tl::unexpected(vm::PyError::fetch());
    if (overflow != 0) return Step();
    return Step(v);
  }
  if (auto negative = negative_int_literal(step)) return Step(*negative);
  if (is_op(step, IROpCode::Neg)) {
    auto operand = node_child(step, 0);
    if (!operand) {
      PyErr_Clear();
    } else if (is_int_literal_node(*operand)) {
      return Step();  // the negation of a literal beyond 64 bits
    }
  }
  return compile_error(PyExc_ValueError, std::string(engine::msg::kNonLiteralStep));
}

bool is_star_pair_node(const NodeRef& node) {
  if (node.is_ir()) {
    const IR& n = node.ir();
    return n.is(IRKind::Tuple) && n.list().size() == 2 && n.list()[0].is(IRKind::String) && n.list()[0].text() == "*";
  }
  PyObject* o = node.py();
  if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2 || !PyUnicode_Check(PyTuple_GET_ITEM(o, 0))) return false;
  return PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(o, 0), "*") == 0;
}

bool is_for_target_sequence(const NodeRef& node) {
  return node.is_ir() ? node.ir().is(IRKind::Tuple) : PyTuple_Check(node.py()) || PyList_Check(node.py());
}

// An element of a target tuple that is neither a star pair nor a nested target: a name node
// (IR), or any object target_name_of reads a name from (Python).
Read<std::string> for_target_element_name(const NodeRef& item) {
  if (!item.is_ir()) return target_name_of(item.py());
  if (auto name = node_name(item)) return std::move(*name);
  return unsupported_for_target(item.ir());
}

// A target that is no sequence where compile_for_target is asked for one: no IR node is one; a
// Python object is stored under the name target_name_of reads.
Read<std::string> for_target_single_name(const NodeRef& target) {
  if (target.is_ir()) return unsupported_for_target(target.ir());
  return target_name_of(target.py());
}

// The name a star pair binds the rest to: the text of a name node (IR; the empty name for any
// other node), or target_name_of (Python).
Read<std::string> star_target_name(const NodeRef& pair) {
  auto second = node_child(pair, 1);
  if (!second) return tl::unexpected(std::move(second.error()));
  if (second->is_ir()) return node_name(*second).value_or(std::string());
  return target_name_of(second->py());
}

Status compile_for_target(UnifiedState& s, const NodeRef& target) { return engine::constructs::compile_for_target(s, target); }
Status compile_for(UnifiedState& s, const std::vector<NodeRef>& operands) { return engine::constructs::compile_for(s, operands); }

}  // namespace velmor::compiler
