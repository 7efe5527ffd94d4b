// The broadcast and ND operations of the two hosts (host-operation table entries 17 to 21),
// the ND arity check shared by them, and the thread-parallel ND drivers.
#pragma once

#include <Python.h>

#include <optional>
#include <string_view>

#include "runtime/host/host_ops.h"
#include "runtime/value/py_ref.h"

namespace velmor::host {

// TypeError "{} expects a function with {} parameters{}, got {}" when the function's parameter
// count is known and differs; success when it matches or cannot be learnt.
HostResult<void> check_nd_arity(PyObject* function, uint32_t expected, std::string_view operator_text);

// The list itself, or a tuple of its items (the list is released).
vm::PyRef shape_nd_result(vm::PyRef list, bool as_tuple);

// The parallel ND drivers: the elements run on `threads` threads (0: every core) with the
// interpreter lock released by the caller's thread; each element takes it for its own work.
HostResult<vm::PyRef> par_nd_map(PyObject* function, vm::PyRef elements_list, bool as_tuple, unsigned threads = 0);
HostResult<vm::PyRef> par_nd_recursion(PyObject* function, bool memoize, vm::PyRef elements_list, bool as_tuple,
                                       unsigned threads = 0);

class VMHost;

// The process path of a process-mode ND operation over a collection (installed by the ND
// engine): the result or error of a worker batch, or nothing when the work falls back to
// thread mode. `elements` is a list.
using NdProcessBatch = std::optional<HostResult<vm::PyRef>> (*)(VMHost& host, PyObject* lambda, bool is_map,
                                                                 PyObject* elements, bool as_tuple);
void set_nd_process_batch(NdProcessBatch run);

namespace vm_host_ops {
HostResult<vm::PyRef> broadcast(void* h, PyObject* target, PyObject* op, PyObject* operand, bool filter);
HostResult<vm::PyRef> nd_recursion(void* h, PyObject* value, PyObject* function);
HostResult<vm::PyRef> nd_map(void* h, PyObject* value, PyObject* function);
HostResult<vm::PyRef> nd_recursion_each(void* h, PyObject* target, PyObject* function);
HostResult<vm::PyRef> nd_map_each(void* h, PyObject* target, PyObject* function);
}  // namespace vm_host_ops

namespace context_host_ops {
HostResult<vm::PyRef> broadcast(void* h, PyObject* target, PyObject* op, PyObject* operand, bool filter);
HostResult<vm::PyRef> nd_recursion(void* h, PyObject* value, PyObject* function);
HostResult<vm::PyRef> nd_map(void* h, PyObject* value, PyObject* function);
HostResult<vm::PyRef> nd_recursion_each(void* h, PyObject* target, PyObject* function);
HostResult<vm::PyRef> nd_map_each(void* h, PyObject* target, PyObject* function);
}  // namespace context_host_ops

}  // namespace velmor::host
