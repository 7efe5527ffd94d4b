// ContextHost operations. Failures of the global operations carry the Python error's display
// text as a RuntimeError, because the VM reports them as its own failures rather than as the
// script's exceptions; the operator, iteration and merge fallbacks map Python errors to their
// kinds as every other Python call of the VM does.
#include "runtime/host/context_host.h"

#include <fmt/format.h>

#include "runtime/host/host_messages.h"
#include "runtime/host/host_services.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/vm_context.h"
#include "runtime/host/py_fallbacks.h"
#include "runtime/host/shared_host_ops.h"
#include "runtime/host/nd_host_ops.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_call_helpers.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::host {

using vm::PyError;
using vm::PyRef;
using vm::Value;

// The operators and the two helper functions are required, while the context is optional. Without
// one, `globals` stays empty, and the operations below treat that as a context with no names.
ContextHost::ContextHost(PyObject* context_object, std::span<PyObject* const, kOperatorCount> operators,
                         PyObject* iter, PyObject* contains) {
  for (std::size_t i = 0; i < kOperatorCount; ++i) {
    if (!operators[i]) vm::fatal_error(fmt::format(msg::kOperatorNotCached, kOperatorNames[i]));
    operator_fns[i] = PyRef::borrow(operators[i]);
  }
  if (!iter) vm::fatal_error(msg::kIterFnNotCached);
  if (!contains) vm::fatal_error(msg::kContainsFnNotCached);
  iter_fn = PyRef::borrow(iter);
  contains_fn = PyRef::borrow(contains);
  if (!context_object) return;
  context = PyRef::borrow(context_object);
  PyRef candidate = PyRef::steal(PyObject_GetAttrString(context_object, "globals"));
  // A context without the attribute, or with one that is no dict, also ends up with empty globals.
  // The dict check matters because the operations hand the object directly to the PyDict
  // functions.
  if (!candidate) {
    PyErr_Clear();
  } else if (PyDict_Check(candidate.get())) {
    globals = std::move(candidate);
  }
}

namespace context_host_ops {

constexpr std::string_view kImportName = "import";

// The cast is unchecked: the handle has to be the ContextHost itself.
ContextHost& host_of(void* h) { return *static_cast<ContextHost*>(h); }

// For use while a Python error is pending; its display text becomes the message.
tl::unexpected<vm::VMError> pending_as_runtime_error() {
  return tl::unexpected(vm::VMError::runtime_error(vm::pyerr_display(PyError::fetch())));
}

PyRef name_str(std::string_view name) {
  return PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// `import` for a context whose globals have none yet: a loader made for this context, stored in
// its globals so that later lookups and runs find the same one (and its module cache).
PyRef context_import_loader(ContextHost& host, PyObject* key) {
  // An empty result has two meanings, which get_global tells apart by the pending Python error:
  // none when there is no factory, one when making or storing the loader failed.
  auto make = host_services().new_context_import_loader;
  if (!make) return {};
  structs::StructRegistry* registry = vm::current_struct_registry();
  // The key 0 is passed when no struct registry is current.
  auto loader = make(host.context.get(), registry ? registry->key() : 0);
  if (!loader) {
    std::move(loader.error()).restore();
    return {};
  }
  if (PyDict_SetItem(host.globals.get(), key, loader->get()) < 0) return {};
  return std::move(*loader);
}

// An empty optional means the name is not defined, an error that the lookup itself failed.
// `import` is the one name made on demand: the first lookup stores the loader in the dict, and
// later ones find it there.
HostResult<std::optional<Value>> get_global(void* h, std::string_view name) {
  PyObject* dict = host_of(h).globals.get();
  if (!dict) return std::optional<Value>{};
  PyRef key = name_str(name);
  if (!key) return pending_as_runtime_error();
  // This variant reports a failing hash or comparison instead of hiding it, hence the check for a
  // pending error after a null.
  PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
  PyRef made;
  if (!found) {
    if (PyErr_Occurred()) return pending_as_runtime_error();
    if (name != kImportName) return std::optional<Value>{};
    made = context_import_loader(host_of(h), key.get());
    if (!made) {
      if (PyErr_Occurred()) return pending_as_runtime_error();
      return std::optional<Value>{};
    }
    found = made.get();
  }
  // The dict's reference is only borrowed, so this one keeps the object alive during the
  // conversion.
  PyRef held = PyRef::borrow(found);
  auto value = vm::from_pyobject(held.get());
  if (!value) return tl::unexpected(vm::VMError::runtime_error(vm::pyerr_display(value.error())));
  return std::optional<Value>(*value);
}

// Without globals nothing is stored, and the answer is the same empty optional as after a
// successful store.
HostResult<std::optional<Value>> set_global(void* h, std::string_view name, Value value) {
  PyObject* dict = host_of(h).globals.get();
  if (!dict) return std::optional<Value>{};
  PyRef object = vm::to_pyobject(value);
  PyRef key = name_str(name);
  if (!key || PyDict_SetItem(dict, key.get(), object.get()) < 0) return pending_as_runtime_error();
  return std::optional<Value>{};
}

HostResult<std::optional<Value>> remove_global(void* h, std::string_view name) {
  PyObject* dict = host_of(h).globals.get();
  if (!dict) return std::optional<Value>{};
  PyRef key = name_str(name);
  if (!key) return pending_as_runtime_error();
  // PyDict_DelItem raises a KeyError for a missing name; testing first makes removing an undefined
  // name a success.
  int present = PyDict_Contains(dict, key.get());
  if (present < 0) return pending_as_runtime_error();
  if (present && PyDict_DelItem(dict, key.get()) < 0) return pending_as_runtime_error();
  return std::optional<Value>{};
}

HostResult<Value> call_operator(void* h, uint8_t index, Value a, Value b) {
  return call_operator_with(host_of(h).operator_fns, index, a, b);
}

HostResult<PyRef> registry(void* h) { return vm::context_registry(host_of(h).context.get()); }

HostResult<PyRef> py_iter(void* h, PyObject* object) { return py_iter_with(host_of(h).iter_fn.get(), object); }

// A bool cannot carry an error, so a failed lookup is cleared and counts as absent. No loader is
// made here: `import` is reported missing until get_global has stored one or the dict has its own.
bool has_global(void* h, std::string_view name) {
  PyObject* dict = host_of(h).globals.get();
  if (!dict) return false;
  PyRef key = name_str(name);
  int present = key ? PyDict_Contains(dict, key.get()) : -1;
  if (present < 0) {
    PyErr_Clear();
    return false;
  }
  return present == 1;
}

// A live native scope takes precedence over the globals dict. With neither, the parent keeps its
// default state.
ClosureParent closure_parent(void* h, const std::shared_ptr<vm::NativeScope>* scope) {
  ClosureParent parent;
  if (scope && *scope) {
    parent.kind = ParentKind::Scope;
    parent.scope = *scope;
  } else if (PyObject* dict = host_of(h).globals.get()) {
    parent.kind = ParentKind::Dict;
    parent.dict = PyRef::borrow(dict);
  }
  return parent;
}

// Names already in the target are overwritten by the context's. Unlike the operations above, a
// failure keeps the kind of its Python exception.
HostResult<void> merge_globals_into(void* h, PyObject* target) {
  PyObject* dict = host_of(h).globals.get();
  if (!dict) return {};
  if (PyDict_Update(target, dict) < 0) return tl::unexpected(vm::pyerr_to_vm_error(PyError::fetch()));
  return {};
}

}  // namespace context_host_ops

const HostOps ContextHost::kOps = VELMOR_HOST_OPS_TABLE(context_host_ops, ContextHost);

}  // namespace velmor::host
