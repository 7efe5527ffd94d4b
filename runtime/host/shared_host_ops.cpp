#include "runtime/host/shared_host_ops.h"

#include <fmt/format.h>

#include "runtime/host/host_messages.h"
#include "runtime/vm/py_call_helpers.h"
#include "runtime/vm/py_error_mapping.h"

namespace velmor::host {

HostResult<vm::Value> call_operator_with(const std::array<vm::PyRef, kOperatorCount>& operators, uint8_t index,
                                         vm::Value a, vm::Value b) {
  if (index >= kOperatorCount)
    return tl::unexpected(vm::VMError::runtime_error(fmt::format(fmt::runtime(msg::kBadOperatorIndex), index)));
  return vm::call_python_binary(operators[index].get(), a, b);
}

HostResult<vm::PyRef> py_iter_with(PyObject* iter_fn, PyObject* object) {
  vm::PyRef iterator = vm::PyRef::steal(PyObject_CallOneArg(iter_fn, object));
  if (!iterator) return tl::unexpected(vm::pyerr_to_vm_error(vm::PyError::fetch()));
  return iterator;
}

vm::VMError nd_unavailable(std::string_view operation) {
  return vm::VMError::runtime_error(fmt::format(fmt::runtime(msg::kHostOperationUnavailable), operation));
}

HostResult<vm::PyRef> broadcast_unavailable(void*, PyObject*, PyObject*, PyObject*, bool) {
  return tl::unexpected(nd_unavailable("broadcast"));
}
HostResult<vm::PyRef> nd_recursion_unavailable(void*, PyObject*, PyObject*) {
  return tl::unexpected(nd_unavailable("nd_recursion"));
}
HostResult<vm::PyRef> nd_map_unavailable(void*, PyObject*, PyObject*) { return tl::unexpected(nd_unavailable("nd_map")); }
HostResult<vm::PyRef> nd_recursion_each_unavailable(void*, PyObject*, PyObject*) {
  return tl::unexpected(nd_unavailable("nd_recursion_each"));
}
HostResult<vm::PyRef> nd_map_each_unavailable(void*, PyObject*, PyObject*) {
  return tl::unexpected(nd_unavailable("nd_map_each"));
}

}  // namespace velmor::host
