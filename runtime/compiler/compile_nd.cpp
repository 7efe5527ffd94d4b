// The Broadcast, NdRecursion and NdMap operators given as Op nodes, and f-strings, of the unified
// compiler: the shared construct compilers (engine/compiler/construct_nd.h) over both node
// sources, and the unified compiler's rules for reading filter flags and f-string pieces.
#include <fmt/format.h>

#include <climits>

#include "engine/compiler/construct_nd.h"
#include "runtime/compiler/compile_functions.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IRKind;
using vm::OpCode;
using vm::PyRef;

namespace compile_nd_detail {

// Reads filter flags, text and f-string pieces from either an IR node or a Python object, so that
// the shared constructs need not know which one they were given. The small probes fall back to a
// default and clear the Python error when a value cannot be read, while read_fstring_piece returns
// an error for a piece that is malformed. The compile functions at the end pass state and operands
// on to those constructs.
bool nd_is_none(const NodeRef& node) { return node.is_ir() ? node.ir().is(IRKind::None) : node.py() == Py_None; }

}  // namespace compile_nd_detail

// Only real booleans count: an integer 1 is no flag, in IR or in Python. Besides Python's bool,
// numpy's boolean scalar is accepted.
bool nd_filter_flag(const NodeRef& node) {
  if (node.is_ir()) return node.ir().is(IRKind::Bool) && node.ir().bool_value();
  PyObject* o = node.py();
  if (PyBool_Check(o)) return o == Py_True;
  const std::string type = type_name(o);
  if (type != "bool_" && type != "bool") return false;
  // The type name alone is not enough, since another class may be called bool_ too; the module has
  // to be numpy as well.
  PyRef module = PyRef::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__module__"));
  if (!module) {
    PyErr_Clear();
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  // A negative result means the truth test raised; the error is cleared and the flag reads as
  // false.
  const int truth = PyObject_IsTrue(o);
  if (truth < 0) PyErr_Clear();
  return truth > 0;
}

namespace compile_nd_detail {

// A conversion code: an Int node or a Python int that fits; 0 otherwise.
uint32_t nd_conversion_code(const NodeRef& node) {
  if (node.is_ir()) {
    if (!node.ir().is(IRKind::Int)) return 0;
    const int64_t v = node.ir().int_value();
    // The upper bound is 1073741823, so 1073741824 becomes 0, as does any negative value. The
    // Python branch below keeps the same range.
    return v >= 0 && v <= (INT32_MAX >> 1) ? static_cast<uint32_t>(v) : 0;
  }
  if (!PyLong_Check(node.py())) return 0;
  const long long v = PyLong_AsLongLong(node.py());
  // -1 is both a legal value and the error mark, so the pending error decides. A genuine -1 goes
  // on to the range check and becomes 0.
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

}  // namespace compile_nd_detail

using namespace compile_nd_detail;

// The return type has no room for an error, so a text object that cannot be created is replaced by
// the nil constant.
std::uint32_t text_constant(UnifiedState& s, const std::string& text) {
  PyRef object = PyRef::steal(ir::new_text(text));
  if (!object) {
    PyErr_Clear();
    return vm::nil_constant(s);
  }
  return intern_py_constant(s, object.get());
}

Read<FstringPiece> read_fstring_piece(const NodeRef& part) {
  FstringPiece piece;
  if (auto text = nd_text_piece(part)) {
    piece.text = std::move(*text);
    return piece;
  }
  // What is neither text nor a tuple comes back as a piece with nothing filled in, and is no
  // error.
  if (!nd_is_tuple(part)) return piece;
  auto expression = node_child(part, 0);
  if (!expression) return tl::unexpected(std::move(expression.error()));
  auto conversion = node_child(part, 1);
  if (!conversion) return tl::unexpected(std::move(conversion.error()));
  // A tuple needs all three children, even when the spec is None; a missing one is returned as
  // node_child's error.
  auto spec = node_child(part, 2);
  if (!spec) return tl::unexpected(std::move(spec.error()));
  piece.expression = std::move(*expression);
  piece.conversion = nd_conversion_code(*conversion);
  // None leaves the spec at its default; any other node has to be readable as a string.
  if (!nd_is_none(*spec)) {
    auto spec_text = node_string(*spec);
    if (!spec_text) return tl::unexpected(std::move(spec_text.error()));
    piece.spec = std::move(*spec_text);
  }
  return piece;
}

Status compile_broadcast(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_broadcast(s, operands);
}

Status compile_nd_operator(UnifiedState& s, OpCode op, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_nd_operator(s, op, operands);
}

Status compile_fstring(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_fstring(s, operands);
}

}  // namespace velmor::compiler
