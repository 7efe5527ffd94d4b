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

}  // namespace velmor::vm
