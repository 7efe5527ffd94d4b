#include "runtime/value/py_call_helpers.h"

#include <fmt/format.h>

#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace {

tl::unexpected<VMError> runtime_failure(std::string text) { return tl::unexpected(VMError::runtime_error(std::move(text))); }

// The pending Python error as a runtime error carrying its display text.
tl::unexpected<VMError> pending_as_runtime_error() { return runtime_failure(pyerr_display(PyError::fetch())); }

tl::unexpected<VMError> pending_as_vm_error() { return tl::unexpected(pyerr_to_vm_error(PyError::fetch())); }

std::string type_name_of(PyObject* o) {
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(o)));
  if (!name) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  const char* text = PyUnicode_AsUTF8(name.get());
  if (!text) {
    PyErr_Clear();
    return Py_TYPE(o)->tp_name;
  }
  return text;
}

// A TypeError made pending, so that it reaches the caller as the display text of an error.
tl::unexpected<VMError> extraction_failure(PyObject* item, std::string_view expected) {
  std::string text = fmt::format(msg::kNotAnInstance, type_name_of(item), expected);
  set_error_text(PyExc_TypeError, text);
  return pending_as_runtime_error();
}

// Handle operands given to the calling helpers: converted to objects, and their words'
// references given back at once.
PyRef consume_operand(Value v) { return to_pyobject_taking_handle(v); }

VmResult<Value> result_as_value(PyObject* made) {
  if (!made) return pending_as_vm_error();
  auto v = from_pyobject(PyRef::steal(made));
  if (!v) return tl::unexpected(pyerr_to_vm_error(std::move(v.error())));
  return *v;
}

VmResult<Value> call_with_objects(PyObject* callable, PyRef a, PyRef b) {
  PyObject* args[] = {a.get(), b.get()};
  return result_as_value(PyObject_Vectorcall(callable, args, 2, nullptr));
}

PyRef operator_function(std::string_view name) {
  PyRef module = PyRef::steal(PyImport_ImportModule("operator"));
  if (!module) return module;
  std::string attribute(name);
  return PyRef::steal(PyObject_GetAttrString(module.get(), attribute.c_str()));
}

}  // namespace

VmResult<PyObject*> expect_tuple(PyObject* object) {
  if (PyTuple_Check(object)) return object;
  if (object == Py_None) return runtime_failure(fmt::format(msg::kNoneNotAnInstance, "tuple"));
  return runtime_failure(fmt::format(msg::kNotAnInstance, type_name_of(object), "tuple"));
}

tl::expected<std::vector<Value>, PyError> values_from_py_list(PyObject* list) {
  std::vector<Value> values;
  values.reserve(static_cast<std::size_t>(PyList_GET_SIZE(list)));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    // Converting may run code that shrinks the list: hold the item, re-read the size.
    PyRef item = PyRef::borrow(PyList_GET_ITEM(list, i));
    auto v = from_pyobject(item.get());
    if (!v) {
      for (Value done : values) release_value(done);
      return tl::unexpected(std::move(v.error()));
    }
    values.push_back(*v);
  }
  return values;
}

VmResult<PyRef> tuple_item(PyObject* tuple, std::size_t index) {
  PyObject* item = PyTuple_GetItem(tuple, static_cast<Py_ssize_t>(index));  // borrowed
  if (!item) return pending_as_runtime_error();
  return PyRef::borrow(item);
}

VmResult<bool> tuple_item_bool(PyObject* tuple, std::size_t index) {
  auto item = tuple_item(tuple, index);
  if (!item) return tl::unexpected(std::move(item.error()));
  if (!PyBool_Check(item->get())) return extraction_failure(item->get(), "bool");
  return item->get() == Py_True;
}

VmResult<uint64_t> tuple_item_usize(PyObject* tuple, std::size_t index) {
  auto item = tuple_item(tuple, index);
  if (!item) return tl::unexpected(std::move(item.error()));
  PyRef number = PyRef::steal(PyNumber_Index(item->get()));
  if (!number) return pending_as_runtime_error();
  unsigned long long n = PyLong_AsUnsignedLongLong(number.get());
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return pending_as_runtime_error();
  return static_cast<uint64_t>(n);
}

VmResult<std::string> tuple_item_string(PyObject* tuple, std::size_t index) {
  auto item = tuple_item(tuple, index);
  if (!item) return tl::unexpected(std::move(item.error()));
  if (!PyUnicode_Check(item->get())) return extraction_failure(item->get(), "str");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(item->get(), &size);
  if (!data) return pending_as_runtime_error();
  return std::string(data, static_cast<std::size_t>(size));
}

VmResult<Value> call_python_binary(PyObject* callable, Value a, Value b) {
  PyRef left = consume_operand(a);
  PyRef right = consume_operand(b);
  return call_with_objects(callable, std::move(left), std::move(right));
}

VmResult<Value> call_binary_function(PyObject* (*fn)(PyObject*, PyObject*), Value a, Value b) {
  // Raw references on this path, which every Python operator takes: the interpreter lock is
  // held, so they are dropped at once rather than through PyRef's check for it.
  PyObject* left = consume_operand(a).release();
  PyObject* right = consume_operand(b).release();
  PyObject* made = fn(left, right);
  Py_DECREF(left);
  Py_DECREF(right);
  return result_as_value(made);
}

VmResult<Value> py_invert(Value v) {
  PyRef invert = operator_function("invert");
  if (!invert) return pending_as_vm_error();
  PyRef operand = to_pyobject(v);
  PyRef result = PyRef::steal(PyObject_CallOneArg(invert.get(), operand.get()));
  if (!result) return pending_as_vm_error();
  auto converted = from_pyobject(result.get());
  if (!converted) return tl::unexpected(pyerr_to_vm_error(std::move(converted.error())));
  return *converted;
}

VmResult<Value> py_bitwise_op(std::string_view name, Value a, Value b) {
  // The operands are consumed on every path, a failing import included, so that the caller's
  // ownership does not depend on where it failed.
  PyRef left = consume_operand(a);
  PyRef right = consume_operand(b);
  PyRef function = operator_function(name);
  if (!function) return pending_as_vm_error();
  return call_with_objects(function.get(), std::move(left), std::move(right));
}

bool lacks_call_attributes(PyObject* callable) {
  PyTypeObject* type = Py_TYPE(callable);
  // Exact types only: a subclass may add any attribute.
  if (type == &PyCFunction_Type || type == &PyCMethod_Type || type == &PyMethodDescr_Type ||
      type == &_PyMethodWrapper_Type || type == &PyWrapperDescr_Type || type == &PyClassMethodDescr_Type)
    return true;
  if (type != &PyType_Type) return false;
  // Static builtin types cannot gain attributes, and their metaclass is `type` itself.
  static PyTypeObject* const kBuiltinTypes[] = {
      &PyUnicode_Type, &PyLong_Type,      &PyFloat_Type,    &PyBool_Type,     &PyList_Type,
      &PyTuple_Type,   &PyDict_Type,      &PySet_Type,      &PyFrozenSet_Type, &PyBytes_Type,
      &PyByteArray_Type, &PyComplex_Type, &PyRange_Type,    &PyEnum_Type,     &PyReversed_Type,
      &PySlice_Type,   &PyBaseObject_Type, &PyType_Type,    &PyMemoryView_Type, &PyFilter_Type,
      &PyMap_Type,     &PyZip_Type,       &PyProperty_Type, &PySuper_Type};
  for (PyTypeObject* builtin : kBuiltinTypes)
    if (callable == reinterpret_cast<PyObject*>(builtin)) return true;
  return false;
}

VmResult<PyRef> context_registry(PyObject* context) {
  if (!context) return runtime_failure(std::string(msg::kContextNotAvailable));
  PyRef registry = PyRef::steal(PyObject_GetAttrString(context, "_registry"));
  if (!registry) return pending_as_runtime_error();
  return registry;
}

}  // namespace velmor::vm
