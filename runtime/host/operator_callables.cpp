#include "runtime/host/operator_callables.h"

namespace velmor::host {

using vm::PyError;
using vm::PyRef;

namespace {

constexpr const char* kCacheKey = "velmor.operator_callables";
constexpr Py_ssize_t kCachedCount = static_cast<Py_ssize_t>(kOperatorCount) + 2;

// The operator callables, then iter and contains, as one tuple. They come from _operator, the
// built-in module behind operator (the same function objects), so that no Python source loads.
PyRef fetch_callables() {
  PyRef operator_module = PyRef::steal(PyImport_ImportModule("_operator"));
  if (!operator_module) return {};
  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return {};
  PyRef all = PyRef::steal(PyTuple_New(kCachedCount));
  if (!all) return {};
  for (std::size_t i = 0; i < kOperatorCount; ++i) {
    PyObject* f = PyObject_GetAttrString(operator_module.get(), kOperatorNames[i]);
    if (!f) return {};
    PyTuple_SET_ITEM(all.get(), static_cast<Py_ssize_t>(i), f);
  }
  PyObject* iter = PyObject_GetAttrString(builtins.get(), "iter");
  if (!iter) return {};
  PyTuple_SET_ITEM(all.get(), kCachedCount - 2, iter);
  PyObject* contains = PyObject_GetAttrString(operator_module.get(), "contains");
  if (!contains) return {};
  PyTuple_SET_ITEM(all.get(), kCachedCount - 1, contains);
  return all;
}

}  // namespace

// Every host of the interpreter uses the same callables: they are fetched once and kept in
// the interpreter's state dictionary, so building a host (once per call of a Velmor function
// from Python) imports and looks up nothing.
tl::expected<OperatorCallables, PyError> bind_operator_callables() {
  auto failed = [] { return tl::unexpected(PyError::fetch()); };
  PyObject* state = PyInterpreterState_GetDict(PyInterpreterState_Get());  // borrowed
  PyRef all;
  if (state) {
    if (PyObject* cached = PyDict_GetItemString(state, kCacheKey)) all = PyRef::borrow(cached);
  }
  if (!all) {
    all = fetch_callables();
    if (!all) return failed();
    if (state && PyDict_SetItemString(state, kCacheKey, all.get()) < 0) return failed();
  }
  OperatorCallables out;
  for (std::size_t i = 0; i < kOperatorCount; ++i)
    out.operators[i] = PyRef::borrow(PyTuple_GET_ITEM(all.get(), static_cast<Py_ssize_t>(i)));
  out.iter_fn = PyRef::borrow(PyTuple_GET_ITEM(all.get(), kCachedCount - 2));
  out.contains_fn = PyRef::borrow(PyTuple_GET_ITEM(all.get(), kCachedCount - 1));
  return out;
}

}  // namespace velmor::host
