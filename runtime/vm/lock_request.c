// The request lives in the interpreter's private state, which only C can include (its
// headers use C11 atomics). Read with the interpreter lock held, as CPython's loop reads it.
#define Py_BUILD_CORE 1
#include <Python.h>

#include "internal/pycore_interp.h"
#include "internal/pycore_pystate.h"

int velmor_lock_requested(void) {
  return _Py_atomic_load_relaxed(&_PyInterpreterState_GET()->ceval.gil_drop_request);
}
