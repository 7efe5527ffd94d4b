// The host operations whose behaviour is the same on both hosts apart from which object holds
// the callables: the operator fallback, iteration, the Python fallbacks of attribute, item and
// `in` access. The broadcast and ND operators are in nd_host_ops.h.
#pragma once

#include <Python.h>

#include <array>
#include <string_view>

#include "runtime/host/host_ops.h"
#include "runtime/host/operator_callables.h"
#include "runtime/host/py_fallbacks.h"

namespace velmor::host {

// operators[index](a, b) through call_python_binary: handle operands are consumed.
HostResult<vm::Value> call_operator_with(const std::array<vm::PyRef, kOperatorCount>& operators, uint8_t index,
                                         vm::Value a, vm::Value b);
// iter_fn(object).
HostResult<vm::PyRef> py_iter_with(PyObject* iter_fn, PyObject* object);

// The Python fallbacks of attribute and item access as host operations (no host state).
HostResult<vm::Value> fallback_getattr_op(void*, vm::Value object, std::string_view name);
HostResult<void> fallback_setattr_op(void*, vm::Value object, std::string_view name, vm::Value value);
HostResult<vm::Value> fallback_getitem_op(void*, vm::Value container, vm::Value key);
HostResult<void> fallback_setitem_op(void*, vm::Value container, vm::Value key, vm::Value value);

// The operations that read a host's own callables and context, for a host type with the
// members `contains_fn` and `context`.
template <class Host>
struct HostCallables {
  static PyObject* contains_fn(void* h) { return static_cast<Host*>(h)->contains_fn.get(); }
  static HostResult<vm::Value> py_contains(void* h, vm::Value item, vm::Value container) {
    return fallback_contains(contains_fn(h), item, container);
  }
  static PyObject* context(void* h) { return static_cast<Host*>(h)->context.get(); }
};

// The operation table of a host whose own operations are in namespace `ops` and whose callables
// are the members of `Host`; the rest of the table is shared by both hosts.
#define VELMOR_HOST_OPS_TABLE(ops, Host)                                                                    \
  {                                                                                                        \
    ops::get_global, ops::set_global, ops::remove_global, ops::call_operator, ops::registry, ops::py_iter, \
        ops::has_global, ops::closure_parent, HostCallables<Host>::contains_fn, fallback_getattr_op,       \
        fallback_setattr_op, fallback_getitem_op, fallback_setitem_op, HostCallables<Host>::py_contains,   \
        HostCallables<Host>::context, ops::merge_globals_into, ops::broadcast, ops::nd_recursion,         \
        ops::nd_map, ops::nd_recursion_each, ops::nd_map_each                                              \
  }

}  // namespace velmor::host
