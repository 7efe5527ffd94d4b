// ContextHost: the host of runs of the Python class VM and of the REPL executor. Global names
// live in the execution context's `globals` dict; without a context (or with one whose
// `globals` is not a dict) the host has no globals: lookups find nothing and bindings are
// dropped. Built by the VM at the start of each run and dropped when the run ends.
#pragma once

#include <Python.h>

#include <array>
#include <span>

#include "runtime/host/host_ops.h"
#include "runtime/host/operator_callables.h"
#include "runtime/value/py_ref.h"

namespace velmor::host {

class ContextHost {
 public:
  static const HostOps kOps;

  // `context` may be null. The callables are the VM's cached ones (borrowed; the host takes
  // its own references); a missing one is an internal error.
  ContextHost(PyObject* context, std::span<PyObject* const, kOperatorCount> operator_fns, PyObject* iter_fn,
              PyObject* contains_fn);

  HostHandle handle() { return {&kOps, this}; }

  std::array<vm::PyRef, kOperatorCount> operator_fns;
  vm::PyRef iter_fn;
  vm::PyRef contains_fn;
  vm::PyRef globals;  // the context's globals dict, or empty
  vm::PyRef context;  // or empty
};

}  // namespace velmor::host
