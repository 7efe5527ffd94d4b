// PyError: a Python exception taken out of the interpreter's error indicator, so that it can
// travel as the error of a result (tl::expected<T, PyError>) and be raised again later, or be
// converted into a VM error. Needs the interpreter lock to be made or restored.
#pragma once

#include <Python.h>

#include <string_view>

#include "runtime/value/py_ref.h"

namespace velmor::vm {

class PyError {
 public:
  // Takes (and clears) the pending exception, normalised; the caller knows one is pending.
  static PyError fetch() {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    if (traceback && value) PyException_SetTraceback(value, traceback);
    return PyError(PyRef::steal(type), PyRef::steal(value), PyRef::steal(traceback));
  }

  PyError(PyError&&) noexcept = default;
  PyError& operator=(PyError&&) noexcept = default;

  // Puts the exception back as the pending one; this object is left empty.
  void restore() && {
    PyErr_Restore(type_.release(), value_.release(), traceback_.release());
  }

  PyObject* type() const { return type_.get(); }
  // The exception instance.
  PyObject* value() const { return value_.get(); }
  bool matches(PyObject* exception_class) const {
    return type_ && PyErr_GivenExceptionMatches(type_.get(), exception_class);
  }

 private:
  PyError(PyRef type, PyRef value, PyRef traceback)
      : type_(std::move(type)), value_(std::move(value)), traceback_(std::move(traceback)) {}
  PyRef type_;
  PyRef value_;
  PyRef traceback_;
};

// Makes `text` the pending exception of the class, every byte of it (UTF-8, a bad sequence
// replaced): PyErr_SetString would stop at the first NUL byte.
inline void set_error_text(PyObject* exception_class, std::string_view text) {
  PyRef message = PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
  if (message) PyErr_SetObject(exception_class, message.get());
}

}  // namespace velmor::vm
