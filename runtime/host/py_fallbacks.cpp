/*
 * Carries out attribute, item and membership operations through Python's object protocol. Operands
 * become Python references held for the length of the call, the C API does the work, and its
 * result is converted back to a Value or its exception to a VMError. The caller must hold the
 * interpreter lock throughout.
 */
#include "runtime/host/py_fallbacks.h"

#include "runtime/host/attribute_error_hint.h"
#include "runtime/plugin/plugin_calls.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::host {

using vm::PyError;
using vm::PyRef;
using vm::Value;

namespace fallbacks_impl {

// Use only straight after a C API call has failed, while its exception is still set.
tl::unexpected<vm::VMError> pending_error() { return tl::unexpected(vm::pyerr_to_vm_error(PyError::fetch())); }

HostResult<Value> to_value(PyObject* object) {
  auto v = vm::from_pyobject(object);
  if (!v) return tl::unexpected(vm::pyerr_to_vm_error(std::move(v.error())));
  return *v;
}

PyRef name_str(std::string_view name) {
  // The length is passed because a string_view need not end in a null byte; invalid UTF-8 gives
  // null with an exception set.
  return PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

}  // namespace fallbacks_impl

HostResult<Value> fallback_getattr(Value object, std::string_view name) {
  PyRef target = vm::to_pyobject(object);
  // An engaged optional ends the lookup even when it holds an error, so a plugin's failure is not
  // retried through PyObject_GetAttr.
  if (auto answered = plugin::plugin_object_getattr(target.get(), name)) return std::move(*answered);
  PyRef key = fallbacks_impl::name_str(name);
  if (!key) return fallbacks_impl::pending_error();
  PyRef attribute = PyRef::steal(PyObject_GetAttr(target.get(), key.get()));
  if (!attribute) return tl::unexpected(enrich_attribute_error(target.get(), name, PyError::fetch()));
  return fallbacks_impl::to_value(attribute.get());
}

HostResult<void> fallback_setattr(Value object, std::string_view name, Value value) {
  PyRef target = vm::to_pyobject(object);
  PyRef item = vm::to_pyobject(value);
  PyRef key = fallbacks_impl::name_str(name);
  if (!key) return fallbacks_impl::pending_error();
  if (PyObject_SetAttr(target.get(), key.get(), item.get()) < 0) return fallbacks_impl::pending_error();
  return {};
}

HostResult<Value> fallback_getitem(Value container, Value key) {
  PyRef target = vm::to_pyobject(container);
  PyRef index = vm::to_pyobject(key);
  PyRef item = PyRef::steal(PyObject_GetItem(target.get(), index.get()));
  if (!item) return fallbacks_impl::pending_error();
  return fallbacks_impl::to_value(item.get());
}

HostResult<void> fallback_setitem(Value container, Value key, Value value) {
  PyRef target = vm::to_pyobject(container);
  PyRef index = vm::to_pyobject(key);
  PyRef item = vm::to_pyobject(value);
  if (PyObject_SetItem(target.get(), index.get(), item.get()) < 0) return fallbacks_impl::pending_error();
  return {};
}

HostResult<Value> fallback_contains(PyObject* contains_fn, Value item, Value container) {
  PyRef collection = vm::to_pyobject(container);
  PyRef member = vm::to_pyobject(item);
  PyObject* args[] = {collection.get(), member.get()};
  PyRef answer = PyRef::steal(PyObject_Vectorcall(contains_fn, args, 2, nullptr));
  if (!answer) return fallbacks_impl::pending_error();
  // The truth test can run Python code and fail with -1, which must not be read as a bool; an
  // answer of [] gives 0, hence False.
  int truth = PyObject_IsTrue(answer.get());
  if (truth < 0) return fallbacks_impl::pending_error();
  return vm::value_from_bool(truth == 1);
}

}  // namespace velmor::host
