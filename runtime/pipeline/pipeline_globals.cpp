/*
 * Reads and writes the global variables of a pipeline on behalf of Python, converting values
 * between the VM's form and Python objects. Setting, injecting, the proxy and the context create
 * the executor and host when missing; reading, exporting and the guard answer with nothing when
 * there is no host. The globals map is borrowed for short spells through try_read and try_write,
 * and values copied or pushed out of it are released after the borrow ends. Failures carry a
 * Python exception type and a text.
 */
#include "runtime/pipeline/pipeline_globals.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "runtime/host/globals_proxy.h"
#include "runtime/host/host_messages.h"
#include "runtime/pipeline/module_globals_guard.h"
#include "runtime/pipeline/pipeline_messages.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/vm_context.h"

namespace velmor::pipeline {

namespace {

// A null type means that the Python exception is already pending and the text is empty, as
// host_failure uses it.
tl::unexpected<GlobalsError> fail(PyObject* type, std::string text) {
  return tl::unexpected(GlobalsError{type, std::move(text)});
}

vm::PyRef py_str(std::string_view text) {
  return vm::PyRef::steal(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

void release_all(PipelineExecutor& executor, const std::vector<vm::Value>& values) {
  for (vm::Value v : values) release_pipeline_value(executor, v);
}

// A host set-up that failed: an interrupt is raised as it came, anything else as its text.
tl::unexpected<GlobalsError> host_failure(PipelineExecutor& executor, std::string text) {
  if (!executor.host_interrupt) return fail(PyExc_RuntimeError, std::move(text));
  // The exchange empties the slot, so an interrupt is raised once and a later failure is not
  // mistaken for it.
  std::move(*std::exchange(executor.host_interrupt, std::nullopt)).restore();
  return fail(nullptr, {});
}

tl::unexpected<GlobalsError> map_in_use(std::string_view text) { return fail(PyExc_RuntimeError, std::string(text)); }

// Inserts name → value (moved in); a displaced value is collected for release. A map borrowed
// by someone else refuses, and the value goes back to the caller's release list.
GlobalsResult<> bind_global(PipelineExecutor& executor, std::string_view name, vm::Value v,
                            std::vector<vm::Value>& displaced) {
  auto writer = executor.host->globals->try_write();
  if (!writer) {
    // The map did not take the value, so it joins the displaced ones: whatever the outcome, the
    // caller has to release the list and nothing more.
    displaced.push_back(v);
    return map_in_use(host::msg::kGlobalsAlreadyBorrowed);
  }
  if (auto old = writer->bind(name, v)) displaced.push_back(*old);
  return {};
}

// Whether `dict` is the very `globals` of the host's context; a failing read counts as no.
bool is_context_globals(const PipelineExecutor& executor, PyObject* dict) {
  if (!executor.host->context) return false;
  vm::PyRef globals =
      vm::PyRef::steal(PyObject_GetAttrString(executor.host->context.get(), msg::kGlobalsAttribute.data()));
  if (!globals) {
    PyErr_Clear();
    return false;
  }
  return globals.get() == dict;
}

}  // namespace

// The pointer belongs to the record and is good until the executor is dropped. The registry scope
// here ends on return, so callers open a scope of their own before converting values.
GlobalsResult<PipelineExecutor*> executor_with_host(PipelineRecord& p) {
  PipelineExecutor& executor = ensure_executor(p);
  vm::StructRegistryScope registry(executor.vm.struct_registry.get());
  if (auto host = ensure_host(executor); !host) return host_failure(executor, std::move(host.error()));
  if (!executor.host) return fail(PyExc_RuntimeError, std::string(msg::kHostNotInitialized));
  return &executor;
}

GlobalsResult<vm::PyRef> pipeline_globals_proxy(PipelineRecord& p) {
  auto executor = executor_with_host(p);
  if (!executor) return tl::unexpected(std::move(executor.error()));
  const auto& registry = (*executor)->vm.struct_registry;
  structs::register_struct_registry(registry->key(), registry);
  auto proxy = host::make_globals_proxy((*executor)->host->globals, vm::PyRef(), registry->key());
  if (!proxy) return fail(PyExc_RuntimeError, py_error_text(proxy.error()));
  return std::move(*proxy);
}

GlobalsResult<vm::PyRef> pipeline_get_global(PipelineRecord& p, std::string_view name) {
  if (!p.executor || !p.executor->host) return vm::PyRef();
  PipelineExecutor& executor = *p.executor;
  vm::VmContextScope context(executor.vm.run_context());
  std::optional<vm::Value> found;
  {
    auto reader = executor.host->globals->try_read();
    if (!reader) return map_in_use(host::msg::kGlobalsAlreadyMutablyBorrowed);
    // Cloned under the borrow and converted after it ends, so that the conversion does not run
    // while the map is held. The clone is released below; the map keeps its own value.
    if (auto v = reader->lookup(name)) found = vm::clone_value(*v);
  }
  if (!found) return vm::PyRef();
  vm::PyRef object = vm::to_pyobject(*found);
  release_pipeline_value(executor, *found);
  return object;
}

GlobalsResult<> pipeline_set_global(PipelineRecord& p, std::string_view name, PyObject* value) {
  auto executor = executor_with_host(p);
  if (!executor) return tl::unexpected(std::move(executor.error()));
  PipelineExecutor& ex = **executor;
  vm::VmContextScope context(ex.vm.run_context());
  // Converted before the map is touched, so a value that cannot be converted leaves the old
  // binding in place.
  auto converted = vm::from_pyobject(value);
  if (!converted) return fail(PyExc_ValueError, py_error_text(converted.error()));
  std::vector<vm::Value> displaced;
  auto bound = bind_global(ex, name, *converted, displaced);
  release_all(ex, displaced);
  return bound;
}

GlobalsResult<> export_globals_to_dict(PipelineRecord& p, PyObject* dict) {
  if (!p.executor || !p.executor->host) return {};
  PipelineExecutor& executor = *p.executor;
  vm::VmContextScope context(executor.vm.run_context());
  // Copied out first: a conversion or a dict store may run Python code that reaches the map.
  std::vector<std::pair<std::string, vm::Value>> entries;
  {
    auto reader = executor.host->globals->try_read();
    if (!reader) return map_in_use(host::msg::kGlobalsAlreadyMutablyBorrowed);
    entries.reserve(reader->size());
    for (const auto& [name, v] : *reader) entries.emplace_back(name, vm::clone_value(v));
  }
  GlobalsResult<> outcome;
  for (const auto& [name, v] : entries) {
    // Stops at the first failure; entries stored before it stay in the dict.
    if (!outcome) break;
    vm::PyRef key = py_str(name);
    vm::PyRef object = vm::to_pyobject(v);
    if (!key || !object || PyDict_SetItem(dict, key.get(), object.get()) < 0)
      outcome = fail(PyExc_RuntimeError,
                     fmt::format(msg::kFailedToExport, name, pending_py_error_text()));
  }
  // Runs over all the copies, including those the loop did not reach after a failure.
  for (const auto& [name, v] : entries) release_pipeline_value(executor, v);
  return outcome;
}

GlobalsResult<> inject_globals_from_dict(PipelineRecord& p, PyObject* dict) {
  auto executor = executor_with_host(p);
  if (!executor) return tl::unexpected(std::move(executor.error()));
  PipelineExecutor& ex = **executor;
  vm::VmContextScope context(ex.vm.run_context());
  const bool own_globals = is_context_globals(ex, dict);

  // A snapshot of the items: conversions run Python code, which could change the dict.
  vm::PyRef items = vm::PyRef::steal(PyDict_Items(dict));
  if (!items) return fail(PyExc_RuntimeError, pending_py_error_text());
  const Py_ssize_t size = PyDict_Size(dict);
  host::NameSet keys;
  std::size_t builtin_count = 0;
  std::vector<vm::Value> displaced;
  GlobalsResult<> outcome;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()) && outcome; ++i) {
    PyObject* pair = PyList_GET_ITEM(items.get(), i);
    PyObject* key = PyTuple_GET_ITEM(pair, 0);
    // Keys that are not strings, or that have no UTF-8 form such as a lone surrogate, are skipped
    // without failing the injection.
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t length = 0;
    const char* utf8 = PyUnicode_AsUTF8AndSize(key, &length);
    if (!utf8) {
      PyErr_Clear();
      continue;
    }
    const std::string name(utf8, static_cast<std::size_t>(length));
    auto converted = vm::from_pyobject(PyTuple_GET_ITEM(pair, 1));
    if (!converted) {
      outcome = fail(PyExc_ValueError,
                     fmt::format(msg::kInjectUnconvertible, name, py_error_text(converted.error())));
      break;
    }
    // The conversion above can run Python code. With 3 entries at the start, a size of 4 now ends
    // the injection, and the converted value is released here because it has not been bound.
    if (PyDict_Size(dict) != size) {
      vm::release_value(ex.vm.struct_registry.get(), *converted);
      outcome = fail(PyExc_RuntimeError, std::string(msg::kInjectDictChanged));
      break;
    }
    if (own_globals && ex.host->host_builtin_names.contains(name)) ++builtin_count;
    keys.insert(name);
    outcome = bind_global(ex, name, *converted, displaced);
  }
  release_all(ex, displaced);
  // Names bound before a failure stay bound, and the builtins are left unrestricted.
  if (!outcome) return outcome;
  // When the context's own globals hold fewer builtins than the host, some are missing there, and
  // the host has to follow. With 38 found against 40 on the host, restriction runs with the
  // injected names; with 40 it is skipped.
  if (own_globals && builtin_count != host::count_host_builtins(*ex.host))
    release_all(ex, host::restrict_host_builtins(*ex.host, keys));
  return {};
}

GlobalsResult<> pipeline_set_context(PipelineRecord& p, PyObject* context) {
  PipelineExecutor& executor = ensure_executor(p);
  vm::StructRegistryScope registry(executor.vm.struct_registry.get());
  if (auto host = ensure_host(executor); !host) return host_failure(executor, std::move(host.error()));
  // Pruned first and stored after, so a failure leaves the former context in place.
  auto removed = host::prune_host_builtins_to_context(*executor.host, context);
  if (!removed)
    return fail(PyExc_RuntimeError,
                fmt::format(msg::kFailedToRestrictBuiltins, py_error_text(removed.error())));
  release_all(executor, *removed);
  executor.host->context = vm::PyRef::borrow(context);
  return {};
}

GlobalsResult<vm::PyRef> pipeline_module_globals_guard(PipelineRecord& p) {
  if (!p.executor || !p.executor->host) return vm::PyRef();
  PipelineExecutor& executor = *p.executor;
  auto closures = vm::take_escaped_closures(executor.vm);
  // Set before the guard is made, because the closures have already left the VM: even if that
  // fails, the executor's destructor skips draining the globals.
  executor.closures_escaped = true;
  auto guard = host::make_module_globals_guard(std::move(closures), executor.host->globals);
  if (!guard) return fail(PyExc_RuntimeError, py_error_text(guard.error()));
  return std::move(*guard);
}

}  // namespace velmor::pipeline
