/*
 * Turns the literal of a match pattern into an owned Value the compiler can keep as a constant.
 * Kinds the plain constants cover go through ir_literal_to_value; the others are first built as
 * Python objects and then converted, so both routes end in the same result type. On the Python
 * route a failure waits as the pending Python exception until it is fetched into a PyError. A node
 * that fits neither route is refused with a text that shows it.
 */
#include "runtime/compiler/pattern_literals.h"

#include <fmt/format.h>

#include "core/ir/ir_debug_text.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/ir/ir_to_python.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/value/py_convert.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using vm::PyRef;

namespace pattern_literals_detail {

tl::unexpected<vm::PyError> refuse(const std::string& shown) {
  return compile_error(PyExc_SyntaxError, fmt::format(msg::kUnsupportedPatternLiteral, shown));
}

// The Python object of a literal node of the kinds the plain constants do not cover; null with
// the error set when it cannot be made, or when the node is no such literal (no error then).
PyRef literal_object(const IR& n) {
  switch (n.kind()) {
    // literal_pattern_value reaches the Int and Float cases only for the operand of a negation;
    // plain ones go to ir_literal_to_value.
    case IRKind::Int: return PyRef::steal(PyLong_FromLongLong(n.int_value()));
    case IRKind::Float: return PyRef::steal(PyFloat_FromDouble(n.float_value()));
    case IRKind::Bytes:
      return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(n.bytes().data()),
                                                    static_cast<Py_ssize_t>(n.bytes().size())));
    case IRKind::BigInt: return PyRef::steal(PyLong_FromString(n.text().c_str(), nullptr, 10));
    case IRKind::Imaginary: {
      const char* reason = nullptr;
      auto value = ir::parse_float_literal(n.text(), reason);
      if (!value) {
        PyErr_SetString(PyExc_ValueError, fmt::format(msg::kInvalidImaginary, reason).c_str());
        return {};
      }
      return PyRef::steal(PyComplex_FromDoubles(0.0, *value));
    }
    case IRKind::Decimal: {
      PyRef module = PyRef::steal(PyImport_ImportModule("decimal"));
      if (!module) return {};
      // The Decimal is made from the literal's text, not from a double, so 0.1 stays exactly 0.1.
      PyRef text = PyRef::steal(ir::new_text(n.text()));
      if (!text) return {};
      return PyRef::steal(PyObject_CallMethod(module.get(), "Decimal", "O", text.get()));
    }
    default: return {};
  }
}

Read<OwnedValue> converted(PyRef object) {
  // A null object must come with the Python error set, so callers pass only kinds that
  // literal_object has a case for.
  if (!object) return tl::unexpected(vm::PyError::fetch());
  auto value = vm::from_pyobject(object.get());
  if (!value) return tl::unexpected(std::move(value.error()));
  return OwnedValue::adopt(*value);
}

}  // namespace pattern_literals_detail

using namespace pattern_literals_detail;

Read<OwnedValue> literal_pattern_value(const NodeRef& literal) {
  if (!literal.is_ir()) {
    if (py_op_ident(literal.py())) return refuse(type_name(literal.py()));
    return converted(PyRef::borrow(literal.py()));
  }
  const IR& n = literal.ir();
  switch (n.kind()) {
    case IRKind::Int:
    case IRKind::Float:
    case IRKind::String:
    case IRKind::Bool:
    case IRKind::None: return ir_literal_to_value(literal);
    case IRKind::Bytes:
    case IRKind::BigInt:
    case IRKind::Imaginary:
    case IRKind::Decimal: return converted(literal_object(n));
    default: break;
  }
  // The pattern -5 arrives as Neg over Int 5: 5 becomes a Python int, PyNumber_Negative makes -5,
  // and that is converted. Python's arithmetic also negates a BigInt without overflow. Only one
  // level is read, so a Neg inside a Neg is refused.
  if (n.is(IRKind::Op) && n.op().opcode == ir::IROpCode::Neg && n.op().args.size() == 1) {
    const IR& number = n.op().args[0];
    if (number.is(IRKind::Int) || number.is(IRKind::Float) || number.is(IRKind::BigInt)) {
      PyRef positive = literal_object(number);
      if (!positive) return tl::unexpected(vm::PyError::fetch());
      return converted(PyRef::steal(PyNumber_Negative(positive.get())));
    }
  }
  return refuse(ir::ir_debug_text(n));
}

}  // namespace velmor::compiler
