#include "runtime/host/operator_callables.h"

namespace velmor::host {

using vm::PyError;
using vm::PyRef;

tl::expected<OperatorCallables, PyError> bind_operator_callables() {
  auto failed = [] { return tl::unexpected(PyError::fetch()); };
  PyRef operator_module = PyRef::steal(PyImport_ImportModule("operator"));
  if (!operator_module) return failed();
  OperatorCallables out;
  for (std::size_t i = 0; i < kOperatorCount; ++i) {
    out.operators[i] = PyRef::steal(PyObject_GetAttrString(operator_module.get(), kOperatorNames[i]));
    if (!out.operators[i]) return failed();
  }
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return failed();
  out.iter_fn = PyRef::steal(PyObject_GetAttrString(builtins.get(), "iter"));
  if (!out.iter_fn) return failed();
  out.contains_fn = PyRef::steal(PyObject_GetAttrString(operator_module.get(), "contains"));
  if (!out.contains_fn) return failed();
  return out;
}

}  // namespace velmor::host
