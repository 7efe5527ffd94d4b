// The builtin `len` as the VM answers it in place: the function itself, for identity tests, and
// the sizes it reads without a call.
#pragma once

#include <Python.h>

namespace velmor::vm {

// The builtin `len`, looked up once and kept for the life of the process (null when it cannot
// be had, which only turns the in-place answers off).
PyObject* builtin_len_function();

// The size of an exact str, list, tuple, dict, set or frozenset, read in place (none of these
// sizes runs Python code); false for any other object.
inline bool exact_container_size(PyObject* object, Py_ssize_t& size) {
  if (PyUnicode_CheckExact(object)) size = PyUnicode_GET_LENGTH(object);
  else if (PyList_CheckExact(object)) size = PyList_GET_SIZE(object);
  else if (PyTuple_CheckExact(object)) size = PyTuple_GET_SIZE(object);
  else if (PyDict_CheckExact(object)) size = PyDict_GET_SIZE(object);
  else if (PyAnySet_CheckExact(object)) size = PySet_GET_SIZE(object);
  else return false;
  return true;
}

// exact_container_size, and also the size of an exact bytes, bytearray or view of a dict's
// keys, values or items (`len(d.items())`), read as their own `__len__` reads it. Out of the
// dispatch loop's inlined steps: for the result of a method call answered with the `len`
// after it.
inline bool builtin_result_size(PyObject* object, Py_ssize_t& size) {
  if (exact_container_size(object, size)) return true;
  PyTypeObject* const type = Py_TYPE(object);
  if (type == &PyDictItems_Type || type == &PyDictKeys_Type || type == &PyDictValues_Type) {
    const PyDictObject* dict = reinterpret_cast<const _PyDictViewObject*>(object)->dv_dict;
    size = dict ? dict->ma_used : 0;
  } else if (type == &PyBytes_Type) {
    size = PyBytes_GET_SIZE(object);
  } else if (type == &PyByteArray_Type) {
    size = PyByteArray_GET_SIZE(object);
  } else {
    return false;
  }
  return true;
}

}  // namespace velmor::vm
