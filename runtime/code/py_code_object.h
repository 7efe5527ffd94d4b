// CodeObject as a Python class: one shared reference to a native code record plus a borrow
// flag. The compilers hand their results to Python through it, VMFunction keeps its code in
// one, and Python code builds, inspects, pickles and disassembles code through it. Not tracked
// by the cycle collector, not subclassable.
//
// Code built from Python is validated before anything can run it (code_validation.h). The
// operands of the type-check instructions can only be checked once the annotation tables are
// known, which for an unpickled object is after __setstate__; until they check out the record
// is not handed out (code_object_record fails with the ValueError).
#pragma once

#include <Python.h>

#include <tl/expected.hpp>

#include "runtime/code/code_object.h"
#include "runtime/code/py_borrow.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

struct CodeObjectInstance {
  PyObject_HEAD
  CodeRef code;
  PyBorrowFlag borrow;
  // False while some type-check operand points outside its (possibly not yet restored) table.
  bool operands_checked;
};

PyTypeObject* code_object_type_object();
inline bool is_code_object(PyObject* o) { return Py_TYPE(o) == code_object_type_object(); }
inline CodeObjectInstance* as_code_object(PyObject* o) { return reinterpret_cast<CodeObjectInstance*>(o); }

// Moves a finished record into a new shared allocation (strong and weak counts 1).
CodeRef share_code_object(CodeObject&& record);
// A new instance over a record the compilers or the VM made (trusted: not validated again).
// Allocation failure is fatal.
PyRef wrap_code_object(CodeRef code);
// One more reference to the record an instance wraps; ValueError while the instance's
// type-check operands do not fit its tables, the borrow error while it is being changed.
tl::expected<CodeRef, PyError> code_object_record(PyObject* object);

}  // namespace velmor::vm
