// ClosureScope: the Python form of a captured scope, a dict of captured values and an optional
// parent. It serves the _resolve/_set protocol of Python-side scope chains and is what native
// scopes are converted to and from (native_scope.h). Its fields never change after creation;
// it is not tracked by the cycle collector and cannot be subclassed.
#pragma once

#include <Python.h>

#include <tl/expected.hpp>

#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

struct ClosureScopeObject {
  PyObject_HEAD
  PyRef captured;  // a dict or dict subclass
  PyRef parent;    // empty when there is none
};

// The class, created on first use (the interpreter lock held).
PyTypeObject* closure_scope_type_object();
inline bool is_closure_scope(PyObject* o) { return Py_TYPE(o) == closure_scope_type_object(); }
inline ClosureScopeObject* as_closure_scope(PyObject* o) { return reinterpret_cast<ClosureScopeObject*>(o); }

// ClosureScope(captured, parent); `captured` must be a dict (TypeError otherwise), a null or
// None parent is none.
tl::expected<PyRef, PyError> new_closure_scope(PyObject* captured, PyObject* parent);

}  // namespace velmor::vm
