/*
 * Finds Python's builtin len on first use and returns that pointer from then on.
 */
#include "runtime/vm/calls/builtin_len.h"

#include "runtime/value/py_ref.h"

namespace velmor::vm {

namespace {

PyObject* look_up_len() {
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  PyObject* len = builtins ? PyObject_GetAttrString(builtins.get(), "len") : nullptr;
  if (!len) PyErr_Clear();
  return len;
}

}  // namespace

PyObject* builtin_len_function() {
  // A failed first lookup is kept too: null is not retried.
  static PyObject* const len = look_up_len();
  return len;
}

}  // namespace velmor::vm
