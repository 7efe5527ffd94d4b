// The Python class Scope of module _vorn: a Scope (scope.h) with its claim. Every method claims
// the object, shared for reading and exclusive for changing, and refuses a conflicting call
// with RuntimeError. ContextBase drives its locals through the native entry points below, which
// claim the scope the same way, so that no Python-level call sits on the per-block path.
#pragma once

#include <Python.h>

#include <cstdint>

#include "runtime/context/scope.h"
#include "runtime/context/use_claim.h"
#include "runtime/value/py_ref.h"

namespace velmor::embedding {

struct ScopeObject {
  PyObject_HEAD
  Scope scope;
  UseClaim claim;
};

// Null with the error set when the type object cannot be made.
PyTypeObject* scope_type_object();

inline ScopeObject* as_scope(PyObject* o) { return reinterpret_cast<ScopeObject*>(o); }

// A new scope at depth 1 with no symbols; empty with the error set on failure.
vm::PyRef new_scope_object();

// Native entry points: false (or null) with the Python error set on failure.
bool scope_push_frame(ScopeObject* s);
bool scope_push_frame_with_captures(ScopeObject* s, PyObject* captured, const char* function);
bool scope_pop_frame(ScopeObject* s);
// Binds each item of `items` with `set`, in order; the items before a failing one stay bound.
bool scope_bind_items(ScopeObject* s, PyObject* items, const char* function, const char* param);
PyObject* scope_snapshot(ScopeObject* s, bool module_frame);
bool scope_sync_to_captures(ScopeObject* s, PyObject* captured, const char* function);
// -1 with the error set when the scope is claimed exclusively.
int64_t scope_depth(ScopeObject* s);

// The saved state (scope_state.cpp).
PyObject* scope_get_state(ScopeObject* s);
bool scope_set_state(ScopeObject* s, PyObject* state);

}  // namespace velmor::embedding
