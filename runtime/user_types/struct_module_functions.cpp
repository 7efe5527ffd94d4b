// The module functions of the user types: rebuilding a pickled struct instance, and the count
// of child registries cloned for nested calls.
#include <Python.h>
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "runtime/context/call_args.h"
#include "runtime/module_registration.h"
#include "runtime/structs/struct_messages.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"

namespace velmor {
namespace {

constexpr const char* kReconstruct = "_reconstruct_struct";

// The first line of each docstring plus the "--" line is CPython's convention for a text
// signature: `inspect` reads the parameters from it, and `__doc__` shows only what follows.
inline constexpr const char kReconstructStructDoc[] =
    "_reconstruct_struct(type_name, field_names, methods, static_methods, shape_signature, frozen)\n--\n\n"
    "Rebuild a detached struct instance from its pickled parts; the field values follow\n"
    "through __setstate__.";
inline constexpr const char kChildCloneCountDoc[] =
    "_debug_child_vm_clone_count()\n--\n\n"
    "Debug: total child-VM registry clones (`clone_from_parent`) -- the per-element\n"
    "cost of calling Velmor functions from Python inside a run (the quadratic cost of\n"
    "the generic broadcast fallback, which the in-VM fast path avoids).";

// Sets a TypeError naming the parameter, replacing any error already set. The result is constantly
// false, so a checker can return the call directly.
bool argument_error(const char* param, const std::string& text) {
  PyErr_SetString(PyExc_TypeError, fmt::format("argument '{}': {}", param, text).c_str());
  return false;
}

// The pending error's text, cleared.
std::string pending_text() {
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  // PyErr_Fetch hands over its three references and clears the error, so converting the value to
  // text below starts with no error set.
  PyErr_Fetch(&type, &value, &trace);
  std::string text;
  if (value) {
    if (PyObject* s = PyObject_Str(value)) {
      // The UTF-8 buffer belongs to `s`, so it is copied into `text` before `s` is released.
      if (const char* utf8 = PyUnicode_AsUTF8(s)) text = utf8;
      Py_DECREF(s);
    }
  }
  // Drops an error raised by the conversion itself; the text is then empty.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(trace);
  return text;
}

bool str_list(PyObject* value, std::vector<std::string>& out) {
  // A str is itself a sequence, so "ab" would otherwise pass as the two fields "a" and "b".
  if (PyUnicode_Check(value)) return argument_error("field_names", std::string(structs::msg::kCantExtractStrToVec));
  // Any iterable is accepted. The new list keeps its items alive while their text is read, even
  // for a generator.
  vm::PyRef items = vm::PyRef::steal(PySequence_List(value));
  if (!items) return argument_error("field_names", pending_text());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
    PyObject* item = PyList_GET_ITEM(items.get(), i);
    std::string_view text;
    if (!PyUnicode_Check(item) || !embedding::str_text(item, &text))
      return argument_error("field_names", fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(item)->tp_name));
    out.emplace_back(text);
  }
  return true;
}

// Copies a dict into `out`, returning false with a TypeError set at the first key that is not
// text. Entries copied before that stay in `out`, which the caller then discards.
bool method_table(const char* param, PyObject* value, vm::MethodTable& out) {
  if (!PyDict_Check(value))
    return argument_error(param, fmt::format("'{}' object cannot be converted to 'PyDict'", Py_TYPE(value)->tp_name));
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *item = nullptr;
  while (PyDict_Next(value, &pos, &key, &item)) {
    std::string_view name;
    if (!PyUnicode_Check(key) || !embedding::str_text(key, &name))
      return argument_error(param, fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(key)->tp_name));
    // PyDict_Next lends its references, so the table takes one of its own for each method.
    out.insert_or_assign(std::string(name), vm::PyRef::borrow(item));
  }
  return true;
}

PyObject* reconstruct_struct(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Indices follow the order of the names below: bound[0] is type_name and bound[5] is frozen.
  PyObject* bound[6] = {};
  if (!embedding::bind_call_args(kReconstruct,
                                 {"type_name", "field_names", "methods", "static_methods", "shape_signature", "frozen"},
                                 6, args, nargs, kwnames, bound))
    return nullptr;
  std::string_view type_name;
  if (!PyUnicode_Check(bound[0]) || !embedding::str_text(bound[0], &type_name)) {
    argument_error("type_name", fmt::format("'{}' object cannot be converted to 'PyString'", Py_TYPE(bound[0])->tp_name));
    return nullptr;
  }
  std::vector<std::string> field_names;
  vm::MethodTable methods;
  vm::MethodTable static_methods;
  // The short circuit stops at the first bad argument, so a later check cannot overwrite its
  // error.
  if (!str_list(bound[1], field_names) || !method_table("methods", bound[2], methods) ||
      !method_table("static_methods", bound[3], static_methods))
    return nullptr;
  if (!PyLong_Check(bound[4])) {
    argument_error("shape_signature", fmt::format("'{}' object cannot be interpreted as an integer", Py_TYPE(bound[4])->tp_name));
    return nullptr;
  }
  const unsigned long long signature = PyLong_AsUnsignedLongLong(bound[4]);
  // The failure value is also a valid signature: 18446744073709551615 passes because no error is
  // set, while -1 or 2^64 raises an OverflowError, which is reported as a TypeError.
  if (signature == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    argument_error("shape_signature", pending_text());
    return nullptr;
  }
  // Only True and False pass; an integer such as 1 is refused.
  if (!PyBool_Check(bound[5])) {
    argument_error("frozen", fmt::format("'{}' object cannot be converted to 'PyBool'", Py_TYPE(bound[5])->tp_name));
    return nullptr;
  }
  // Reached only when all six arguments have been checked. The value list starts empty, since the
  // field values arrive later through __setstate__.
  vm::PyRef proxy = structs::new_detached_struct(std::string(type_name), std::move(field_names),
                                                 vm::PyRef::steal(PyList_New(0)), signature, std::move(methods),
                                                 std::move(static_methods));
  // The `frozen` argument is stored in the proxy's `hashed` field.
  structs::as_velmor_struct(proxy.get())->hashed = bound[5] == Py_True;
  return proxy.release();
}

PyObject* child_vm_clone_count(PyObject*, PyObject*) {
  return PyLong_FromUnsignedLongLong(structs::child_registry_clone_count());
}

// Function objects made from such a table keep pointers into it, so it has to have static storage.
// The null entry ends it.
PyMethodDef struct_functions[] = {
    {kReconstruct, module_fastcall(reconstruct_struct), kModuleFastCall, kReconstructStructDoc},
    {"_debug_child_vm_clone_count", child_vm_clone_count, METH_NOARGS, kChildCloneCountDoc},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_struct_functions(pybind11::module_& m) {
  add_type_object(m, "VelmorStruct", structs::velmor_struct_type_object);
  add_module_functions(m, struct_functions);
}

}  // namespace velmor
