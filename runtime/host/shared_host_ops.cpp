#include "runtime/host/shared_host_ops.h"

#include <fmt/format.h>

#include "runtime/host/host_messages.h"
#include "runtime/value/py_call_helpers.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::host {
namespace {

using BinaryFunction = PyObject* (*)(PyObject*, PyObject*);

PyObject* power(PyObject* a, PyObject* b) { return PyNumber_Power(a, b, Py_None); }
PyObject* less(PyObject* a, PyObject* b) { return PyObject_RichCompare(a, b, Py_LT); }
PyObject* less_equal(PyObject* a, PyObject* b) { return PyObject_RichCompare(a, b, Py_LE); }
PyObject* greater(PyObject* a, PyObject* b) { return PyObject_RichCompare(a, b, Py_GT); }
PyObject* greater_equal(PyObject* a, PyObject* b) { return PyObject_RichCompare(a, b, Py_GE); }

// What each function of the `operator` module computes, in call_operator's index order.
constexpr std::array<BinaryFunction, kOperatorCount> kOperatorFunctions = {
    PyNumber_Add,   PyNumber_Subtract, PyNumber_Multiply, PyNumber_TrueDivide, PyNumber_FloorDivide, PyNumber_Remainder,
    power,          less,              less_equal,        greater,             greater_equal};

// The C entry points of the genuine operator functions, read once from `_operator`. A bound
// callable sharing its entry point is that builtin and is computed without a Python call; any
// other callable (a replaced operator.add, say) is called as it is. Filled under the
// interpreter lock rather than a static guard, which would be a native lock held around an
// import; a second thread that filled it meanwhile wrote the same entries.
struct GenuineOperators {
  std::array<PyCFunction, kOperatorCount> entries{};
  bool ready = false;
};

const std::array<PyCFunction, kOperatorCount>& genuine_operator_entries() {
  static GenuineOperators genuine;
  if (genuine.ready) return genuine.entries;
  vm::PyRef module = vm::PyRef::steal(PyImport_ImportModule("_operator"));
  if (!module) PyErr_Clear();
  for (std::size_t i = 0; module && i < kOperatorCount; ++i) {
    vm::PyRef f = vm::PyRef::steal(PyObject_GetAttrString(module.get(), kOperatorNames[i]));
    if (f && PyCFunction_Check(f.get())) genuine.entries[i] = PyCFunction_GET_FUNCTION(f.get());
    else PyErr_Clear();
  }
  genuine.ready = true;
  return genuine.entries;
}

bool is_genuine_operator(PyObject* callable, uint8_t index) {
  if (!PyCFunction_Check(callable)) return false;
  PyCFunction entry = genuine_operator_entries()[index];
  return entry && PyCFunction_GET_FUNCTION(callable) == entry;
}

}  // namespace

HostResult<vm::Value> call_operator_with(const std::array<vm::PyRef, kOperatorCount>& operators, uint8_t index,
                                         vm::Value a, vm::Value b) {
  if (index >= kOperatorCount)
    return tl::unexpected(vm::VMError::runtime_error(fmt::format(msg::kBadOperatorIndex, index)));
  PyObject* callable = operators[index].get();
  if (is_genuine_operator(callable, index)) return vm::call_binary_function(kOperatorFunctions[index], a, b);
  return vm::call_python_binary(callable, a, b);
}

HostResult<vm::PyRef> py_iter_with(PyObject* iter_fn, PyObject* object) {
  vm::PyRef iterator = vm::PyRef::steal(PyObject_CallOneArg(iter_fn, object));
  if (!iterator) return tl::unexpected(vm::pyerr_to_vm_error(vm::PyError::fetch()));
  return iterator;
}

HostResult<vm::Value> fallback_getattr_op(void*, vm::Value object, std::string_view name) {
  return fallback_getattr(object, name);
}
HostResult<void> fallback_setattr_op(void*, vm::Value object, std::string_view name, vm::Value value) {
  return fallback_setattr(object, name, value);
}
HostResult<vm::Value> fallback_getitem_op(void*, vm::Value container, vm::Value key) {
  return fallback_getitem(container, key);
}
HostResult<void> fallback_setitem_op(void*, vm::Value container, vm::Value key, vm::Value value) {
  return fallback_setitem(container, key, value);
}

}  // namespace velmor::host
