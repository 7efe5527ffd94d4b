/*
 * Turns literal nodes of either source into VM constants and splits parameter lists into names,
 * annotations and defaults. Native numbers and booleans become values directly, while strings and
 * Python objects go through the Python conversion; a literal that cannot be converted becomes nil
 * instead of an error. The parameter parser picks the form of each entry by its length, then
 * stores its default either as such a constant or as an expression left for the callee to compute.
 * Only an unreadable list or entry makes it fail.
 */
#include "runtime/compiler/literal_constants.h"

#include <cstring>

#include "engine/compiler/functions.h"
#include "runtime/value/py_convert.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using vm::PyRef;
using vm::Value;

namespace literal_constants_detail {

// NaNs with the quiet bit set are replaced by one canonical NaN, whatever their sign or payload,
// because the mask leaves out the sign bit. Infinity has the same exponent but a clear quiet bit,
// so it passes through unchanged.
Value float_constant(double d) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &d, sizeof bits);
  if ((bits & 0x7FF8000000000000ULL) == 0x7FF8000000000000ULL) return Value{kCanonicalNaN};
  return vm::value_from_float(d);
}

OwnedValue from_python(PyObject* object) {
  auto converted = vm::from_pyobject(object);
  if (!converted) return OwnedValue::adopt(vm::kNil);  // the error is dropped
  return OwnedValue::adopt(*converted);
}

// Entry length for the parameter forms: children of IR containers and Ops, the args of a
// Python Op, else the object's own length; -1 when it cannot be taken.
Py_ssize_t entry_length(const NodeRef& entry) {
  if (entry.is_ir()) {
    const IR& n = entry.ir();
    switch (n.kind()) {
      case IRKind::Op: return static_cast<Py_ssize_t>(n.op().args.size());
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set: return static_cast<Py_ssize_t>(n.list().size());
      // An IR leaf has length 0 and a Python object without a length has -1; both are below 2, so
      // parse_param_list reads the entry as a bare name.
      default: return 0;
    }
  }
  PyRef source = py_args_or_self(entry.py());
  Py_ssize_t n = PyObject_Length(source.get());
  if (n < 0) PyErr_Clear();
  return n;
}

// A default the callee computes: any IR node but the plain literals (the pure compiler's rule),
// or a Python node that compiles as an expression (Op, Ref, Call, Broadcast).
bool is_default_expression(const NodeRef& node) {
  if (node.is_ir()) return !engine::is_default_literal(node.ir());
  if (py_op_ident(node.py())) return true;
  const std::string type = type_name(node.py());
  return type == "Ref" || type == "Call" || type == "Broadcast";
}

}  // namespace literal_constants_detail

using namespace literal_constants_detail;

OwnedValue ir_literal_to_value(const NodeRef& node) {
  if (!node.is_ir()) return from_python(node.py());
  const IR& n = node.ir();
  switch (n.kind()) {
    case IRKind::Int: return OwnedValue::adopt(vm::value_from_int(n.int_value()));
    case IRKind::Float: return OwnedValue::adopt(float_constant(n.float_value()));
    case IRKind::String: {
      // With surrogatepass, lone surrogates stored in the text decode instead of failing, for
      // example the bytes ED A0 80 for U+D800.
      PyRef text = PyRef::steal(PyUnicode_DecodeUTF8(n.text().data(), static_cast<Py_ssize_t>(n.text().size()),
                                                     "surrogatepass"));
      if (!text) {
        PyErr_Clear();
        return OwnedValue::adopt(vm::kNil);
      }
      return from_python(text.get());
    }
    case IRKind::Bool: return OwnedValue::adopt(vm::value_from_bool(n.bool_value()));
    default: return OwnedValue::adopt(vm::kNil);
  }
}

std::uint32_t intern_py_constant(UnifiedState& state, PyObject* object) {
  auto converted = vm::from_pyobject(object);
  // A failed conversion yields the index of the nil constant, so the caller receives a usable
  // index and no error.
  if (!converted) return vm::nil_constant(state);
  return vm::intern_constant(state, OwnedValue::adopt(*converted));
}

// names and annotations grow together, one entry per parameter; defaults and default_exprs grow
// together, but only for parameters that have a default. The IR list a, (b, 1), ("*", xs) gives
// the names a, b, xs, the single default 1 and vararg_idx 2.
Read<ParsedParams> parse_param_list(const NodeRef& params) {
  ParsedParams out;
  auto entries = node_children(params);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  for (const NodeRef& entry : *entries) {
    const Py_ssize_t length = entry_length(entry);
    if (length < 2) {
      auto name = node_name(entry);
      if (!name) continue;
      out.names.push_back(*name);
      out.annotations.push_back(vm::TypeAnnotation{});
      continue;
    }
    auto first = node_child(entry, 0);
    if (!first) return tl::unexpected(std::move(first.error()));
    auto second = node_child(entry, 1);
    if (!second) return tl::unexpected(std::move(second.error()));
    auto first_name = node_name(*first);
    if (length == 2 && first_name == std::optional<std::string>("*")) {
      // The index is taken before the name is pushed, so it points at the star parameter itself.
      out.vararg_idx = static_cast<std::int32_t>(out.names.size());
      out.names.push_back(node_name(*second).value_or(std::string()));
      out.annotations.push_back(vm::TypeAnnotation{});
      continue;
    }
    out.names.push_back(first_name.value_or(std::string()));
    if (is_default_expression(*second)) {
      // The marker holds the place of the computed default, so that both default lists keep the
      // same length and index.
      out.defaults.push_back(OwnedValue::adopt(vm::kUnboundMarker));
      out.default_exprs.push_back(std::move(*second));
    } else {
      out.defaults.push_back(ir_literal_to_value(*second));
      out.default_exprs.push_back(std::nullopt);
    }
    vm::TypeAnnotation annotation{};
    if (length >= 3) {
      // The annotation is optional: a third element that cannot be read, or is no string, leaves
      // it empty and does not fail the parse.
      if (auto third = node_child(entry, 2)) {
        if (auto text = node_string(*third)) annotation = vm::parse_type_annotation(*text);
      } else {
        PyErr_Clear();
      }
    }
    out.annotations.push_back(std::move(annotation));
  }
  return out;
}

}  // namespace velmor::compiler
