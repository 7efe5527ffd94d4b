// Conversion between Value words and Python objects, used at every boundary crossing.
// to_pyobject borrows its word and returns a new reference; from_pyobject borrows its object
// and returns a word that owns what its tag owns (a table slot, a cell, an instance slot).
// Struct, function and enum words are read against the tables of the thread's VM context.
// Both need the interpreter lock.
// Defined in runtime/convert/py_convert.cpp, above the tables it reads.
#pragma once

#include <Python.h>
#include <gmp.h>

#include <tl/expected.hpp>

#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"

namespace velmor::vm {

// to_pyobject's other tags (and ints, which it also takes).
PyRef to_pyobject_general(Value v);

// Never fails; only allocation failure is fatal. Small ints and floats, the commonest words to
// cross (the items of a tuple of numbers built), are made here without the call and the tag
// dispatch of the general conversion.
inline PyRef to_pyobject(Value v) {
  if (v.is_int()) [[likely]] {
    if (PyObject* made = PyLong_FromLongLong(v.as_int())) [[likely]]
      return PyRef::steal(made);
  } else if (v.is_float()) {
    if (PyObject* made = PyFloat_FromDouble(v.as_float())) [[likely]]
      return PyRef::steal(made);
  }
  return to_pyobject_general(v);
}

// The types the VM never represents natively (str, list, tuple, dict): straight to a handle,
// without the chain of checks of from_pyobject.
inline bool always_a_handle(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  return type == &PyUnicode_Type || type == &PyList_Type || type == &PyTuple_Type || type == &PyDict_Type;
}

// The object of a word that owns nothing (a small int, a float, a bool, nil), made without the
// general conversion, as a new reference; null for every other word, and when it cannot be made
// (with Python's error cleared: a caller's general road meets the failure again and reports it).
inline PyObject* immediate_pyobject(Value v) {
  PyObject* made = nullptr;
  if (v.is_int()) made = PyLong_FromLongLong(v.as_int());
  else if (v.is_float()) made = PyFloat_FromDouble(v.as_float());
  else if (v.is_bool()) return Py_NewRef(v.as_bool() ? Py_True : Py_False);
  else if (v.is_nil()) return Py_NewRef(Py_None);
  else return nullptr;
  if (!made) PyErr_Clear();
  return made;
}

// The word of an exact int that is a small int (see word::fits_small_int), read from the int's
// own digits when it has at most two (no call, no error to clear); false for anything else. Runs
// no Python code.
inline bool exact_small_int_word(PyObject* object, Value& out) {
  if (!PyLong_CheckExact(object)) return false;
#if PY_VERSION_HEX < 0x030C0000
  const Py_ssize_t size = Py_SIZE(object);
  const digit* digits = reinterpret_cast<PyLongObject*>(object)->ob_digit;
  if (size >= -1 && size <= 1) {
    out = small_int(size * static_cast<int64_t>(digits[0]));  // a digit is at most 30 bits: always a small int
    return true;
  }
  static_assert(2 * PyLong_SHIFT < 63);
  if (size == 2 || size == -2) {
    const int64_t magnitude = static_cast<int64_t>(digits[0]) | (static_cast<int64_t>(digits[1]) << PyLong_SHIFT);
    const int64_t n = size < 0 ? -magnitude : magnitude;
    if (!word::fits_small_int(n)) return false;
    out = small_int(n);
    return true;
  }
  // More digits, the top one not zero: at least 2^(2 * PyLong_SHIFT), never a small int.
  if ((int64_t{1} << (2 * PyLong_SHIFT)) > word::kSmallIntMax) return false;
#endif
  int overflow = 0;
  const long long n = PyLong_AsLongLongAndOverflow(object, &overflow);  // an exact int never fails
  if (overflow != 0 || !word::fits_small_int(n)) return false;
  out = small_int(n);
  return true;
}
// The word of an exact int of fewer than 256 bits (sign included) past the small ints, read
// from its digits into a cell's own limbs, as from_pyobject makes it; false for anything else.
// Runs no Python code.
bool exact_wide_int_word(PyObject* object, Value& out);

// Fails only for a float subclass whose float protocol raises, or a struct proxy field that
// does not convert; the error is the Python exception unchanged.
tl::expected<Value, PyError> from_pyobject(PyObject* object);

// from_pyobject of an owned result: when the object becomes a handle, the table takes this
// reference over instead of a new one.
tl::expected<Value, PyError> from_pyobject(PyRef object);

// to_pyobject that also gives back the word's reference when it is a handle, in one visit to
// the table; other words stay the caller's.
PyRef to_pyobject_taking_handle(Value v);

// A word the caller keeps, seen as a Python object: a handle's own object without a new
// reference (valid while the word is held), any other word converted.
class PyObjectView {
 public:
  explicit PyObjectView(Value v);
  PyObject* get() const { return object_; }

 private:
  PyRef owned_;
  PyObject* object_;
};

// Exact; Python errors on the way are fatal.
PyRef bigint_to_pyint(const BigIntCell& cell);
// Exact; stores into `out`, which must be initialised.
tl::expected<void, PyError> pyint_to_bigint(PyObject* object, mpz_t out);

}  // namespace velmor::vm
