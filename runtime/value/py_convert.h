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

// Never fails; only allocation failure is fatal.
PyRef to_pyobject(Value v);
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
