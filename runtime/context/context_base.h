// ContextBase: the native base of the Python-side execution context (velmor.context.Context).
// It stores what native code and the Python side share: the globals dict, the locals (a Scope),
// the JIT, TCO and ND switches, the call stack, the pure-function set, extension and policy
// objects and the registry back-reference. Native subsystems read these by attribute name on
// whatever context object they get, so names, types and initial values are a contract.
//
// The scope methods go straight to the native Scope; they are the per-block and per-call path
// of the AST-mode executor and must not pass through Python-level calls.
#pragma once

#include <Python.h>

#include <cstdint>

#include "runtime/context/use_claim.h"

namespace velmor::embedding {

// The optional object fields, in their declared order; unset reads as None.
enum class ContextOptional : uint8_t {
  Result,
  JitExecutor,
  JitMatcher,
  JitCodegen,
  NdScheduler,
  Sourcemap,
  ModulePolicy,
  Registry,
  Count,
};

struct ContextBaseObject {
  PyObject_HEAD
  PyObject* dict;  // the instance dictionary
  PyObject* nd_mode;
  PyObject* globals;
  PyObject* locals;  // a Scope, never replaced
  PyObject* pure_functions;
  PyObject* call_stack;
  PyObject* logger;
  PyObject* memoization;
  PyObject* extensions;
  PyObject* optional[static_cast<size_t>(ContextOptional::Count)];
  int32_t nd_workers;
  bool tco_enabled;
  bool jit_enabled;
  bool jit_all;
  UseClaim claim;
};

// Null with the error set when the type object cannot be made.
PyTypeObject* context_base_type_object();

}  // namespace velmor::embedding
