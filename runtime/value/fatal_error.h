// Fatal errors of the value machinery: broken invariants (a dead handle, a poisoned table lock,
// a counter at its limit) that no caller can repair. They unwind like an exception so that the
// locks they pass poison themselves, and reach Python as RuntimeError at the module boundary;
// nothing inside the runtime catches them.
#pragma once

#include <Python.h>

#include <new>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmor::vm {

class FatalError : public std::runtime_error {
 public:
  explicit FatalError(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void fatal_error(std::string_view message) {
  throw FatalError(std::string(message));
}

// A Python allocation that returned nothing. Out of memory breaks no invariant: it fails the
// operation in progress as any allocation does (std::bad_alloc, MemoryError at the boundary);
// any other failure of an allocation that cannot fail otherwise is fatal.
[[noreturn]] inline void python_allocation_failed(std::string_view message) {
  if (PyErr_ExceptionMatches(PyExc_MemoryError)) {
    PyErr_Clear();
    throw std::bad_alloc();
  }
  fatal_error(message);
}

}  // namespace velmor::vm
