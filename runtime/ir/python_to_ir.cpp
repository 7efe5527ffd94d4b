// Each test of the acceptance order either decides or passes on quietly: a lookup or
// conversion that fails part-way clears its error and lets the next test look. Only the
// reading of a recognised operation or reference reports its own errors.
#include "runtime/ir/python_to_ir.h"

#include <fmt/format.h>

#include <string>

#include "runtime/ir/ir_face_messages.h"
#include "runtime/ir/ir_to_python.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/ir/py_ir_node.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::ir {
namespace python_to_ir_detail {

using vm::PyRef;

// Declared ahead because the readers below call back into it for nested values. `depth` is the
// number of levels already entered. An empty result means that a Python error is pending, and
// callers pass it straight up.
std::optional<IR> convert(PyObject* o, int depth);

// A lookup that may fail quietly: the attribute, or empty with no error pending.
PyRef quiet_attr(PyObject* o, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(o, name));
  // Drops whatever the lookup raised, not only AttributeError, since a property may run arbitrary
  // code. An error left pending would seem to come from a later, unrelated call.
  if (!value) PyErr_Clear();
  return value;
}

std::string type_name(PyObject* o) { return Py_TYPE(o)->tp_name; }

void raise_cannot_convert(PyObject* o) {
  std::string shown;
  PyRef r = PyRef::steal(PyObject_Repr(o));
  std::optional<std::string> text = r ? utf8_text(r.get()) : std::nullopt;
  if (text) {
    shown = std::move(*text);
  } else {
    // Reports the failure of repr, or of its UTF-8 encoding, and clears it, so that the ValueError
    // below is the only error pending. The message then falls back to the type name.
    PyErr_WriteUnraisable(o);
    shown = fmt::format(msg::kUnprintable, type_name(o));
  }
  vm::set_error_text(PyExc_ValueError, fmt::format(msg::kCannotConvert, shown));
}

// Items of a list or tuple, each converted; the list is re-read at every step since converting
// an item may run Python code that changes it.
std::optional<NodeList> convert_items(PyObject* sequence, int depth) {
  NodeList out;
  for (Py_ssize_t i = 0;; ++i) {
    const Py_ssize_t size = PyTuple_Check(sequence) ? PyTuple_GET_SIZE(sequence) : PyList_GET_SIZE(sequence);
    if (i >= size) break;
    // Holds a strong reference, because Python code run during the conversion may remove the item
    // from the list and free it.
    PyRef item =
        PyRef::borrow(PyTuple_Check(sequence) ? PyTuple_GET_ITEM(sequence, i) : PyList_GET_ITEM(sequence, i));
    auto converted = convert(item.get(), depth);
    if (!converted) return std::nullopt;
    out.push_back(std::move(*converted));
  }
  return out;
}

// The operation number of `ident` if it is an integer from 1 to 80.
std::optional<int> operation_number(PyObject* o) {
  PyRef ident = quiet_attr(o, "ident");
  if (!ident) return std::nullopt;
  std::int32_t number = 0;
  // A failure here is not an error: 0, 81 or a string ident only means that the object is not an
  // operation. A reference, whose ident is a string, gets past this test to convert_by_class_name
  // in that way.
  if (!int32_quiet(ident.get(), number) || number < 1 || number > kIROpCodeCount) return std::nullopt;
  return number;
}

// Position of an operation. A missing attribute, None, a non-integer, a negative number or one
// beyond 64 bits all become 0, so -1 is stored as 0.
std::uint64_t unsigned_position(PyObject* o, const char* name) {
  PyRef value = quiet_attr(o, name);
  if (!value || value.get() == Py_None) return 0;
  PyRef index = PyRef::steal(PyNumber_Index(value.get()));
  if (!index) {
    PyErr_Clear();
    return 0;
  }
  unsigned long long v = PyLong_AsUnsignedLongLong(index.get());
  if (PyErr_Occurred()) {
    PyErr_Clear();
    return 0;
  }
  return v;
}

// Position of a reference. Here the fallback is -1, and negative integers are kept as given,
// unlike in unsigned_position.
std::int64_t signed_position(PyObject* o, const char* name) {
  PyRef value = quiet_attr(o, name);
  if (!value) return -1;
  PyRef index = PyRef::steal(PyNumber_Index(value.get()));
  if (!index) {
    PyErr_Clear();
    return -1;
  }
  long long v = PyLong_AsLongLong(index.get());
  if (v == -1 && PyErr_Occurred()) {
    PyErr_Clear();
    return -1;
  }
  return v;
}

// The object already counts as an operation, so a failing lookup of args, kwargs or tail is
// reported and not cleared. Values of an unexpected type are passed over instead: args that are
// neither list nor tuple, or kwargs that are not a dict, add no children.
std::optional<IR> convert_operation(PyObject* o, int number, int depth) {
  OpNode op;
  op.opcode = static_cast<IROpCode>(number);
  PyRef args = PyRef::steal(PyObject_GetAttrString(o, "args"));
  if (!args) return std::nullopt;
  if (PyTuple_Check(args.get()) || PyList_Check(args.get())) {
    auto items = convert_items(args.get(), depth);
    if (!items) return std::nullopt;
    op.args = std::move(*items);
  }
  PyRef kwargs = PyRef::steal(PyObject_GetAttrString(o, "kwargs"));
  if (!kwargs) return std::nullopt;
  if (PyDict_Check(kwargs.get())) {
    // A snapshot: converting a value may run Python code that changes the dict.
    PyRef items = PyRef::steal(PyDict_Items(kwargs.get()));
    if (!items) return std::nullopt;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      // The pair and its key are borrowed from the snapshot, which keeps them alive even if the
      // dict drops them meanwhile. PyDict_Items makes each entry a two-item tuple, so the
      // unchecked access holds.
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      PyObject* key = PyTuple_GET_ITEM(pair, 0);
      if (!PyUnicode_Check(key)) {
        vm::set_error_text(PyExc_TypeError, fmt::format(msg::kKeywordNameKind, type_name(key)));
        return std::nullopt;
      }
      auto name = utf8_text(key);
      if (!name) return std::nullopt;
      auto value = convert(PyTuple_GET_ITEM(pair, 1), depth);
      if (!value) return std::nullopt;
      set_kwarg(op.kwargs, std::move(*name), std::move(*value));
    }
  }
  PyRef tail = PyRef::steal(PyObject_GetAttrString(o, "tail"));
  if (!tail) return std::nullopt;
  // Only real booleans set the flag; a tail of 1 leaves it at its default. A numpy boolean is not
  // the Py_True object, so its truth is asked for through PyObject_IsTrue.
  if (is_bool_like(tail.get())) {
    int truth = PyObject_IsTrue(tail.get());
    if (truth < 0) return std::nullopt;
    op.tail = truth != 0;
  }
  op.start_byte = unsigned_position(o, "start_byte");
  op.end_byte = unsigned_position(o, "end_byte");
  return make_op(std::move(op));
}

// Tests 12 and 13: the class printed with str holds "Identifier" or "Ref".
std::optional<IR> convert_by_class_name(PyObject* o, bool& matched) {
  // Tells the caller whose answer counts. When true, the result is final, even if empty with an
  // error pending; when false, no error is pending and the caller goes on to raise its own.
  matched = false;
  PyRef cls = quiet_attr(o, "__class__");
  if (!cls) return std::nullopt;
  // For an ordinary class this gives text like <class 'pkg.mod.Name'>, so the searches below see
  // the module path as well as the class name.
  PyRef printed = PyRef::steal(PyObject_Str(cls.get()));
  if (!printed) {
    matched = true;  // the failing str propagates
    return std::nullopt;
  }
  auto text = utf8_text(printed.get());
  if (!text) {
    matched = true;
    return std::nullopt;
  }
  // Tried before "Ref", so a class whose text holds both words becomes an identifier if it has a
  // name attribute. Without one it still gets its chance as a reference.
  if (text->find("Identifier") != std::string::npos) {
    if (PyRef name = quiet_attr(o, "name")) {
      matched = true;
      if (!PyUnicode_Check(name.get())) {
        vm::set_error_text(PyExc_TypeError, fmt::format(msg::kIdentifierNameKind, type_name(name.get())));
        return std::nullopt;
      }
      auto value = utf8_text(name.get());
      if (!value) return std::nullopt;
      return make_identifier(std::move(*value));
    }
  }
  if (text->find("Ref") != std::string::npos) {
    if (PyRef ident = quiet_attr(o, "ident")) {
      matched = true;
      // An integer ident outside the opcode range, such as 81, arrives here on a class matching
      // "Ref" and ends in this TypeError.
      if (!PyUnicode_Check(ident.get())) {
        vm::set_error_text(PyExc_TypeError, fmt::format(msg::kRefIdentKind, type_name(ident.get())));
        return std::nullopt;
      }
      auto value = utf8_text(ident.get());
      if (!value) return std::nullopt;
      return make_ref(std::move(*value), signed_position(o, "start_byte"), signed_position(o, "end_byte"));
    }
  }
  return std::nullopt;
}

// Tries the accepted forms in a fixed order, and the first match wins. `depth` already counts this
// level, so nested values are converted with it unchanged.
std::optional<IR> convert_checked(PyObject* o, int depth) {
  // Cloned because the wrapper keeps its own tree and may be converted again.
  if (const IR* wrapped = ir_node_payload(o)) return clone_ir(*wrapped);
  // Must come before the integer test: bool is a subclass of int, and True would otherwise become
  // the integer 1.
  if (PyBool_Check(o)) return make_bool(o == Py_True);
  if (PyLong_Check(o)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
    // An int beyond signed 64 bits is not converted here. 2**63 matches none of the later tests
    // either and ends in the ValueError of raise_cannot_convert.
    if (!overflow && !(v == -1 && PyErr_Occurred())) return make_int(v);
    PyErr_Clear();
  }
  if (PyFloat_Check(o)) return make_float(PyFloat_AsDouble(o));
  if (PyUnicode_Check(o)) {
    if (auto text = utf8_text(o)) return make_string(std::move(*text));
    // A str with lone surrogates has no UTF-8 form; it too falls through to the later tests.
    PyErr_Clear();
  }
  if (PyBytes_Check(o)) {
    const auto* data = reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(o));
    return make_bytes(ByteSeq(data, data + PyBytes_GET_SIZE(o)));
  }
  if (o == Py_None) return make_none();
  // Subclasses count as well, so a named tuple becomes a plain Tuple node before its attributes
  // are looked at.
  if (PyTuple_Check(o) || PyList_Check(o)) {
    auto items = convert_items(o, depth);
    if (!items) return std::nullopt;
    return PyTuple_Check(o) ? make_tuple(std::move(*items)) : make_list(std::move(*items));
  }
  PyRef name = quiet_attr(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__name__");
  // Matched by the exact type name, so any class called slice with start, stop and step is
  // accepted. slice(1, None) gives the integer 1 followed by two None nodes.
  if (name && PyUnicode_Check(name.get()) && PyUnicode_CompareWithASCIIString(name.get(), "slice") == 0) {
    PyRef start = PyRef::steal(PyObject_GetAttrString(o, "start"));
    if (!start) return std::nullopt;
    PyRef stop = PyRef::steal(PyObject_GetAttrString(o, "stop"));
    if (!stop) return std::nullopt;
    PyRef step = PyRef::steal(PyObject_GetAttrString(o, "step"));
    if (!step) return std::nullopt;
    auto start_ir = convert(start.get(), depth);
    if (!start_ir) return std::nullopt;
    auto stop_ir = convert(stop.get(), depth);
    if (!stop_ir) return std::nullopt;
    auto step_ir = convert(step.get(), depth);
    if (!step_ir) return std::nullopt;
    return make_slice(SliceNode{std::move(*start_ir), std::move(*stop_ir), std::move(*step_ir)});
  }
  if (auto number = operation_number(o)) return convert_operation(o, *number, depth);
  bool matched = false;
  auto named = convert_by_class_name(o, matched);
  if (matched) return named;
  raise_cannot_convert(o);
  return std::nullopt;
}

std::optional<IR> convert(PyObject* o, int depth) {
  // Checked before any descent, so a list that contains itself ends in RecursionError. For [[1]]
  // the outer list is at depth 0, the inner one at 1 and the integer at 2. The stack test also
  // covers threads whose stack is too small for the fixed limit.
  if (depth >= kMaxConversionDepth || native_stack_low()) {
    vm::set_error_text(PyExc_RecursionError, fmt::format(msg::kDepthExceeded, msg::kTooDeepToIr));
    return std::nullopt;
  }
  // On failure this has set RecursionError itself and must not be matched by a leave call. After
  // success the leave call has to run on every path, which is why the tests live in a separate
  // function with its own early returns.
  if (Py_EnterRecursiveCall(msg::kTooDeepToIr)) return std::nullopt;
  auto result = convert_checked(o, depth + 1);
  Py_LeaveRecursiveCall();
  return result;
}

}  // namespace python_to_ir_detail

// Starts at depth 0; an empty result comes with the Python error set.
std::optional<IR> python_nodes_to_ir(PyObject* object) { return python_to_ir_detail::convert(object, 0); }

}  // namespace velmor::ir
