// The Broadcast, NdRecursion and NdMap operators given as Op nodes, and f-strings. Only operand
// order, instruction arguments and constants are fixed here; what the instructions do belongs to
// the VM and the ND engine.
#include <fmt/format.h>

#include <climits>

#include "runtime/compiler/compile_functions.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IRKind;
using vm::OpCode;
using vm::PyRef;

namespace compile_nd_detail {

bool nd_is_none(const NodeRef& node) { return node.is_ir() ? node.ir().is(IRKind::None) : node.py() == Py_None; }

// A native Bool node, a Python bool or a NumPy boolean; anything else is false.
bool nd_filter_flag(const NodeRef& node) {
  if (node.is_ir()) return node.ir().is(IRKind::Bool) && node.ir().bool_value();
  PyObject* o = node.py();
  if (PyBool_Check(o)) return o == Py_True;
  const std::string type = type_name(o);
  if (type != "bool_" && type != "bool") return false;
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) PyErr_Clear();
  return truth > 0;
}

// A conversion code: an Int node or a Python int that fits; 0 otherwise.
uint32_t nd_conversion_code(const NodeRef& node) {
  if (node.is_ir()) {
    if (!node.ir().is(IRKind::Int)) return 0;
    const int64_t v = node.ir().int_value();
    return v >= 0 && v <= (INT32_MAX >> 1) ? static_cast<uint32_t>(v) : 0;
  }
  if (!PyLong_Check(node.py())) return 0;
  const long long v = PyLong_AsLongLong(node.py());
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return v >= 0 && v <= (INT32_MAX >> 1) ? static_cast<uint32_t>(v) : 0;
}

// A text piece of an f-string: an IR String, Identifier or Ref node, or a Python str.
std::optional<std::string> nd_text_piece(const NodeRef& node) {
  if (node.is_ir()) return node_name(node);
  if (!PyUnicode_Check(node.py())) return std::nullopt;
  return node_name(node);
}

bool nd_is_tuple(const NodeRef& node) { return node.is_ir() ? node.ir().is(IRKind::Tuple) : PyTuple_Check(node.py()); }

Status nd_load_text(UnifiedState& s, const std::string& text) {
  PyRef object = PyRef::steal(ir::new_text(text));
  if (!object) {
    PyErr_Clear();
    vm::emit(s, OpCode::LoadConst, vm::nil_constant(s));
    return {};
  }
  vm::emit(s, OpCode::LoadConst, intern_py_constant(s, object.get()));
  return {};
}

}  // namespace compile_nd_detail

using namespace compile_nd_detail;

Status compile_broadcast(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (operands.size() < 4) return compile_error(PyExc_TypeError, msg::kBroadcastArity);
  const bool is_filter = nd_filter_flag(operands[3]);
  if (auto compiled = compile_node(s, operands[0]); !compiled) return compiled;
  if (auto compiled = compile_node(s, operands[1]); !compiled) return compiled;
  uint32_t arg = is_filter ? 1 : 0;
  if (!nd_is_none(operands[2])) {
    if (auto compiled = compile_node(s, operands[2]); !compiled) return compiled;
    arg |= 2;
  }
  vm::emit(s, OpCode::Broadcast, arg);
  return {};
}

Status compile_nd_operator(UnifiedState& s, OpCode op, const std::vector<NodeRef>& operands) {
  if (operands.empty()) {
    vm::emit(s, OpCode::LoadConst, vm::nil_constant(s));
    return {};
  }
  if (auto compiled = compile_node(s, operands[0]); !compiled) return compiled;
  if (operands.size() == 1 || nd_is_none(operands[1])) {
    vm::emit(s, op, 1);
    return {};
  }
  if (auto compiled = compile_node(s, operands[1]); !compiled) return compiled;
  vm::emit(s, op, 0);
  return {};
}

Status compile_fstring(UnifiedState& s, const std::vector<NodeRef>& operands) {
  uint32_t pieces = 0;
  for (const NodeRef& piece : operands) {
    if (auto text = nd_text_piece(piece)) {
      if (auto loaded = nd_load_text(s, *text); !loaded) return loaded;
      ++pieces;
      continue;
    }
    if (!nd_is_tuple(piece)) continue;  // any other piece is skipped
    auto expression = node_child(piece, 0);
    if (!expression) return tl::unexpected(std::move(expression.error()));
    auto conversion = node_child(piece, 1);
    if (!conversion) return tl::unexpected(std::move(conversion.error()));
    auto spec = node_child(piece, 2);
    if (!spec) return tl::unexpected(std::move(spec.error()));
    const uint32_t code = nd_conversion_code(*conversion);
    if (auto compiled = compile_node(s, *expression); !compiled) return compiled;
    uint32_t has_spec = 0;
    if (!nd_is_none(*spec)) {
      auto spec_text = node_string(*spec);
      if (!spec_text) return tl::unexpected(std::move(spec_text.error()));
      if (auto loaded = nd_load_text(s, *spec_text); !loaded) return loaded;
      has_spec = 1;
    }
    vm::emit(s, OpCode::FormatValue, (code << 1) | has_spec);
    ++pieces;
  }
  if (pieces == 0) return nd_load_text(s, std::string());
  if (pieces >= 2) vm::emit(s, OpCode::BuildString, pieces);
  return {};
}

}  // namespace velmor::compiler
