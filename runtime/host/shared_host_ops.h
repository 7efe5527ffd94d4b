// The host operations whose behaviour is the same on both hosts apart from which object holds
// the callables: the operator fallback, iteration, and the ND operators that this build does
// not provide yet.
#pragma once

#include <Python.h>

#include <array>
#include <string_view>

#include "runtime/host/host_ops.h"
#include "runtime/host/operator_callables.h"

namespace velmor::host {

// operators[index](a, b) through call_python_binary: handle operands are consumed.
HostResult<vm::Value> call_operator_with(const std::array<vm::PyRef, kOperatorCount>& operators, uint8_t index,
                                         vm::Value a, vm::Value b);
// iter_fn(object).
HostResult<vm::PyRef> py_iter_with(PyObject* iter_fn, PyObject* object);

// The broadcast and ND operators (table entries 17 to 21) wait for the ND engine; until then
// they fail with a RuntimeError naming the operation.
vm::VMError nd_unavailable(std::string_view operation);
HostResult<vm::PyRef> broadcast_unavailable(void*, PyObject*, PyObject*, PyObject*, bool);
HostResult<vm::PyRef> nd_recursion_unavailable(void*, PyObject*, PyObject*);
HostResult<vm::PyRef> nd_map_unavailable(void*, PyObject*, PyObject*);
HostResult<vm::PyRef> nd_recursion_each_unavailable(void*, PyObject*, PyObject*);
HostResult<vm::PyRef> nd_map_each_unavailable(void*, PyObject*, PyObject*);

}  // namespace velmor::host
