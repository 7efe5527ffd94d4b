// The context side of ND recursion: NDDeclaration (the declaration form `f = ~~lambda` when the
// run has an execution context), NDScheduler (sequential, thread and process modes, a memo
// cache and the depth limit) and NDRecur (the handle the scheduler passes to the lambda); and
// NDFuture and NDState, the small future objects of the Python package.
//
// Memo keys: the scheduler keys its cache by the seed's type and the seed itself when the seed
// hashes, else by the seed's type and its str(). Values with equal hashes but different values
// (-1 and -2) never share an entry, and neither do equal values of different types (1, True).
#pragma once

#include <Python.h>

#include <string_view>

namespace velmor::host {

// A static type object with its object header alone, for the ND types, whose fill functions set
// the rest before PyType_Ready. GCC 12 reports every member a designated initializer leaves out
// (its bug 96868), so -Wmissing-field-initializers is off for this one initializer.
constexpr PyTypeObject static_type_object() {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
  return {.ob_base = PyVarObject_HEAD_INIT(nullptr, 0)};
#pragma GCC diagnostic pop
}

PyTypeObject* nd_declaration_type();
PyTypeObject* nd_scheduler_type();
PyTypeObject* nd_recur_type();
PyTypeObject* nd_future_type();
PyTypeObject* nd_state_type();

// A new NDDeclaration for the lambda and the run's context; null with the Python error set.
PyObject* nd_declaration_new(PyObject* lambda, PyObject* context);
// The lambda of an NDDeclaration (borrowed), or null for any other object.
PyObject* nd_declaration_lambda(PyObject* object);

// Issues VelmorNDFallbackWarning "ND mode {mode} could not run: fell back to thread. Reason:
// {reason}"; -1 with the Python error set when the warning is raised as an error.
int nd_warn_fallback(std::string_view mode, std::string_view reason);

// Registers NDState, NDFuture, NDRecur, NDScheduler and NDDeclaration with the module.
int register_nd_scheduler_types(PyObject* module);

}  // namespace velmor::host
