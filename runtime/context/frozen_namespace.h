// FrozenNamespace: a read-only bag of named constants that scripts reach by dotted access
// (RUNTIME.smallint_max, ND.thread). Built complete by `build_runtime` and `build_nd` and never
// changed afterwards; the VM host binds one of each among the builtins.
#pragma once

#include <Python.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/value/py_ref.h"

namespace velmor::embedding {

// A namespace before it becomes a Python object: its name and its constants.
struct FrozenNamespaceRecord {
  std::string name;
  std::vector<std::pair<std::string, vm::PyRef>> constants;
};

// RUNTIME: the bounds of the small-integer payload of a Value.
FrozenNamespaceRecord build_runtime_namespace();
// ND: the ND execution mode names.
FrozenNamespaceRecord build_nd_namespace();

// The Python object of a record; empty with the error set on failure.
vm::PyRef frozen_namespace_object(FrozenNamespaceRecord record);

// Null with the error set when the type object cannot be made.
PyTypeObject* frozen_namespace_type_object();

// The module functions build_runtime() and build_nd().
PyObject* build_runtime_function(PyObject* module, PyObject* unused);
PyObject* build_nd_function(PyObject* module, PyObject* unused);

}  // namespace velmor::embedding
