// The two error worlds: a Python exception raised by a call the VM made becomes a VMError
// (pyerr_to_vm_error), and a VMError escaping to a Python caller becomes a Python exception
// (vm_error_to_pyerr). Both are total: every input has exactly one result.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <vector>

#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/vm_error.h"

namespace velmor::vm {

// A Python exception not yet instantiated: the class and the one argument it will be made
// with when Python needs it.
class LazyPyErr {
 public:
  LazyPyErr(PyObject* type, PyRef argument) : type_(PyRef::borrow(type)), argument_(std::move(argument)) {}
  PyObject* type() const { return type_.get(); }
  PyObject* argument() const { return argument_.get(); }
  // Makes it the pending exception.
  void restore() && { PyErr_SetObject(type_.get(), argument_.get()); }

 private:
  PyRef type_;
  PyRef argument_;
};

// Consumes the error; SystemExit with a non-integer code writes that code to sys.stderr.
VMError pyerr_to_vm_error(PyError error);
LazyPyErr vm_error_to_pyerr(VMError error);
// A failed Python operation reported by text rather than by kind: RuntimeError
// "{qualified type name}: {str()}". Consumes the error.
VMError python_error_to_vm_error(PyError error);

// __name__ of the exception type's classes in method-resolution order, up to and without
// BaseException; absent when Exception is not among them.
std::optional<std::vector<std::string>> exception_mro_names(PyObject* type);
// The code of a SystemExit instance (None, a missing code: 0; an int outside 64 bits: 255;
// any other object: 1, after writing it to sys.stderr).
int64_t system_exit_code(PyObject* exception);
// str() of the exception instance, or a replacement text when str() raises.
std::string pyerr_message(PyObject* exception);
// "{qualified type name}: {str()}", the display text of a Python error.
std::string pyerr_display(const PyError& error);
std::string runtime_error_name();

}  // namespace velmor::vm
