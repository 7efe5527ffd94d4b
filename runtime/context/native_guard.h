// The boundary between the embedding layer's native code and the interpreter: a C++ exception
// (allocation failure, a fatal runtime error) must not cross a C API entry point, so each entry
// point runs its body through `guarded`, which turns one into the pending Python exception.
#pragma once

#include <Python.h>

#include <exception>
#include <new>

namespace velmor::embedding {

template <class Result, class Body>
Result guarded(Result on_error, Body&& body) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  return on_error;
}

}  // namespace velmor::embedding
