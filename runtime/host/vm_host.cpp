// Construction of the standalone host, the bookkeeping of its builtin names, and its answers to
// the host operation table.
//
// Construction binds in a fixed order, because scripts and tools observe the order of the
// globals map. A binding whose source the interpreter lacks (a missing builtin, a conversion
// that fails, an optional module) is skipped silently; a step whose failure makes the host
// unusable ends construction, and then everything made so far is released with the map.
#include "runtime/host/vm_host.h"

#include <sys/stat.h>

#include <string>

#include <fmt/format.h>

#include "runtime/host/builtin_sources.h"
#include "runtime/host/globals_proxy.h"
#include "runtime/host/host_messages.h"
#include "runtime/host/host_services.h"
#include "runtime/host/py_fallbacks.h"
#include "runtime/host/shared_host_ops.h"
#include "runtime/host/nd_host_ops.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::host {

using vm::PyError;
using vm::PyRef;
using vm::Value;

namespace vm_host_impl {

tl::unexpected<PyError> pending() { return tl::unexpected(PyError::fetch()); }

// Converts and binds; a failing conversion skips the name (its error is dropped).
void bind_object(Globals& globals, std::string_view name, PyObject* object) {
  auto value = vm::from_pyobject(object);
  if (!value) return;
  std::optional<Value> displaced = globals.write().bind(name, *value);
  if (displaced) vm::release_value(*displaced);
}

void bind_word(Globals& globals, std::string_view name, Value value) {
  std::optional<Value> displaced = globals.write().bind(name, value);
  if (displaced) vm::release_value(*displaced);
}

// The module of the host's Python builtins (velmor._host_sources): sys.modules's entry once
// loaded, imported (from cached bytecode) by the first host otherwise. Every host, one per call
// of a Velmor function from Python outside a run among them, reads its names directly.
tl::expected<PyRef, PyError> host_sources() {
  PyRef name = PyRef::steal(PyUnicode_FromString(kHostSourcesModule));
  if (!name) return pending();
  PyRef module = PyRef::steal(PyImport_GetModule(name.get()));
  if (module && module.get() != Py_None) return module;
  if (PyErr_Occurred()) return pending();
  module = PyRef::steal(PyImport_Import(name.get()));
  if (!module) return pending();
  return module;
}

PyRef attribute_or_null(PyObject* object, const char* name) {
  PyRef attribute = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!attribute) PyErr_Clear();
  return attribute;
}

// Binds the named attributes of a module, each skipped when absent or not convertible.
void copy_from(Globals& globals, PyObject* module, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (PyRef item = attribute_or_null(module, name)) bind_object(globals, name, item.get());
  }
}

void bind_freeze_thaw(Globals& globals) {
  bool bound = false;
  PyRef runtime_module = PyRef::steal(PyImport_ImportModule("velmor._vorn"));
  if (runtime_module) {
    for (const char* name : {"freeze", "thaw"}) {
      PyRef function = attribute_or_null(runtime_module.get(), name);
      if (!function) continue;
      auto value = vm::from_pyobject(function.get());
      if (!value) continue;
      bind_word(globals, name, *value);
      bound = true;
    }
  } else {
    PyErr_Clear();
  }
  if (bound) return;
  const HostServices& services = host_services();
  for (auto [name, make] : {std::pair{"freeze", services.native_freeze}, std::pair{"thaw", services.native_thaw}}) {
    if (!make) continue;
    auto function = make();
    if (!function) continue;
    bind_object(globals, name, function->get());
  }
}

// ND and RUNTIME are part of every host: a missing builder fails construction.
tl::expected<void, PyError> bind_namespace(Globals& globals, const char* name, PyResult (*build)()) {
  if (!build) {
    PyErr_SetString(PyExc_RuntimeError, fmt::format(msg::kMissingHostService, name).c_str());
    return pending();
  }
  auto object = build();
  if (!object) return tl::unexpected(std::move(object.error()));
  bind_object(globals, name, object->get());
  return {};
}

tl::expected<void, PyError> bind_meta(Globals& globals) {
  auto make = host_services().make_velmor_meta;
  if (!make) return {};
  auto meta = make();
  if (!meta) return tl::unexpected(std::move(meta.error()));
  if (PyObject_SetAttrString(meta->get(), "main", Py_True) < 0) return pending();
  auto value = vm::from_pyobject(meta->get());
  if (!value) return tl::unexpected(std::move(value.error()));
  bind_word(globals, "META", *value);
  return {};
}

// The .vlm loader callable the import machinery uses for source modules.
tl::expected<PyRef, PyError> make_vlm_loader(const GlobalsRef& globals, uint64_t registry_key) {
  // Weak: the loader that holds this callable is bound in the same map.
  auto proxy = make_weak_globals_proxy(globals, registry_key);
  if (!proxy) return proxy;
  auto sources = host_sources();
  if (!sources) return sources;
  PyRef factory = attribute_or_null(sources->get(), "_make_vlm_loader");
  if (!factory) {
    PyErr_SetString(PyExc_RuntimeError, std::string(msg::kMissingVlmLoaderFactory).c_str());
    return pending();
  }
  PyRef loader = PyRef::steal(PyObject_CallOneArg(factory.get(), proxy->get()));
  if (!loader) return pending();
  return loader;
}

}  // namespace vm_host_impl

using namespace vm_host_impl;

namespace {

// `cached`: the memoisation decorator, imported from its module at the first call.
PyObject* call_memoization_decorator(PyObject*, PyObject* function) {
  PyRef memoization = PyRef::steal(PyImport_ImportModule(kMemoizationModule));
  if (!memoization) return nullptr;
  PyRef decorator = PyRef::steal(PyObject_GetAttrString(memoization.get(), kMemoizationDecorator));
  if (!decorator) return nullptr;
  return PyObject_CallOneArg(decorator.get(), function);
}

PyMethodDef cached_definition = {kCachedName, call_memoization_decorator, METH_O, kCachedDoc};

// Whether the memoisation package can be imported, told without importing it (its import is
// a quarter of a million instructions of an empty run's start-up): loaded already, or a folder
// of its name in a folder of the velmor package's path, as the path finder would find it.
// Blocked (None in sys.modules): no. Neither: the import says (0 with the error set when it
// fails).
bool memoization_package_findable() {
  PyRef name = PyRef::steal(PyUnicode_FromString(kMemoizationPackage));
  if (!name) return false;
  PyRef loaded = PyRef::steal(PyImport_GetModule(name.get()));
  if (loaded) return loaded.get() != Py_None;
  if (PyErr_Occurred()) return false;
  PyRef parent_name = PyRef::steal(PyUnicode_FromString(kPackageName));
  PyRef parent = parent_name ? PyRef::steal(PyImport_GetModule(parent_name.get())) : PyRef();
  PyRef folders = parent && parent.get() != Py_None ? attribute_or_null(parent.get(), "__path__") : PyRef();
  if (folders && PyList_Check(folders.get())) {
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(folders.get()); ++i) {
      PyObject* folder = PyList_GET_ITEM(folders.get(), i);
      if (!PyUnicode_Check(folder)) continue;
      PyRef encoded = PyRef::steal(PyUnicode_EncodeFSDefault(folder));
      if (!encoded) {
        PyErr_Clear();
        continue;
      }
      const std::string path = std::string(PyBytes_AS_STRING(encoded.get())) + "/" + kMemoizationFolder;
      struct stat status {};
      if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return true;
    }
  }
  PyErr_Clear();
  return static_cast<bool>(PyRef::steal(PyImport_ImportModule(kMemoizationPackage)));
}

// One function object for the process, made by the first host whose interpreter has what the
// memoisation module needs: its package, and the native module loaded (borrowed; null
// otherwise, with the error set when one was raised, and then the next host tries again). The
// module loads at the first call.
PyObject* cached_builtin() {
  static PyObject* cached = nullptr;
  if (cached) return cached;
  PyRef name = PyRef::steal(PyUnicode_FromString(kNativeModule));
  PyRef native = name ? PyRef::steal(PyImport_GetModule(name.get())) : PyRef();
  if (!native || native.get() == Py_None) return nullptr;  // None: blocked from import
  if (memoization_package_findable()) cached = PyCFunction_New(&cached_definition, nullptr);
  return cached;
}

}  // namespace

tl::expected<std::unique_ptr<VMHost>, PyError> build_host_builtins(PyObject* module_policy, uint64_t registry_key) {
  GlobalsRef globals = GlobalsRef::make();
  globals->set_registry_key(registry_key);
  auto callables = bind_operator_callables();
  if (!callables) return tl::unexpected(std::move(callables.error()));

  PyRef builtins = PyRef::steal(PyImport_ImportModule("builtins"));
  if (!builtins) return pending();
  for (const char* name : kPythonBuiltinNames) {
    PyRef object = attribute_or_null(builtins.get(), name);
    if (object) bind_object(*globals, name, object.get());
  }

  bind_word(*globals, "True", vm::kTrue);
  bind_word(*globals, "False", vm::kFalse);
  bind_word(*globals, "None", vm::kNil);

  auto sources = host_sources();
  if (!sources) return tl::unexpected(std::move(sources.error()));
  if (PyRef identity = attribute_or_null(sources->get(), "identity")) {
    bind_object(*globals, "jit", identity.get());
    bind_object(*globals, "pure", identity.get());
  }

  if (PyObject* cached = cached_builtin()) {
    bind_object(*globals, "cached", cached);
  } else {
    PyErr_Clear();
  }

  bind_freeze_thaw(*globals);

  copy_from(*globals, sources->get(), {"fold", "reduce", "concat"});
  copy_from(*globals, sources->get(),
            {"__velmor_spread_list", "__velmor_spread_tuple", "__velmor_spread_set", "__velmor_spread_dict"});

  if (auto meta = bind_meta(*globals); !meta) return tl::unexpected(std::move(meta.error()));
  const HostServices& services = host_services();
  if (auto nd = bind_namespace(*globals, "ND", services.build_nd); !nd) return tl::unexpected(std::move(nd.error()));
  if (auto runtime = bind_namespace(*globals, "RUNTIME", services.build_runtime); !runtime)
    return tl::unexpected(std::move(runtime.error()));

  auto vlm_loader = make_vlm_loader(globals, registry_key);
  if (!vlm_loader) return tl::unexpected(std::move(vlm_loader.error()));

  PyRef import_loader;
  if (services.new_import_loader) {
    auto loader = services.new_import_loader(globals, module_policy, vlm_loader->get(), registry_key);
    if (!loader) return tl::unexpected(std::move(loader.error()));
    import_loader = std::move(*loader);
    bind_object(*globals, "import", import_loader.get());
  }

  auto host = std::make_unique<VMHost>();
  host->host_builtin_names = collect_builtin_names(globals->read());
  host->module_policy = PyRef::borrow(module_policy);
  host->import_loader = std::move(import_loader);
  host->operator_fns = std::move(callables->operators);
  host->globals = std::move(globals);
  host->iter_fn = std::move(callables->iter_fn);
  host->contains_fn = std::move(callables->contains_fn);
  return host;
}

tl::expected<std::unique_ptr<VMHost>, PyError> host_around_globals(GlobalsRef globals) {
  auto callables = bind_operator_callables();
  if (!callables) return tl::unexpected(std::move(callables.error()));
  auto host = std::make_unique<VMHost>();
  host->operator_fns = std::move(callables->operators);
  host->globals = std::move(globals);
  host->iter_fn = std::move(callables->iter_fn);
  host->contains_fn = std::move(callables->contains_fn);
  return host;
}

NameSet collect_builtin_names(const Globals::Reader& entries) {
  NameSet names;
  for (const auto& [name, value] : entries) {
    bool excluded = false;
    for (std::string_view skip : kNonBuiltinBindings) excluded |= name == skip;
    if (!excluded) names.insert(name);
  }
  return names;
}

std::size_t count_host_builtins(const VMHost& host) {
  if (host.host_builtin_names.empty()) return 0;
  std::size_t n = 0;
  for (const auto& [name, value] : host.globals->read()) n += host.host_builtin_names.contains(name);
  return n;
}

namespace vm_host_impl {

std::vector<std::string> builtin_names_in_order(const VMHost& host) {
  std::vector<std::string> names;
  for (const auto& [name, value] : host.globals->read())
    if (host.host_builtin_names.contains(name)) names.push_back(name);
  return names;
}

std::vector<Value> remove_ordered(VMHost& host, const std::vector<std::string>& names) {
  std::vector<Value> removed;
  Globals::Writer writer = host.globals->write();
  for (const std::string& name : names)
    if (auto v = writer.remove_ordered(name)) removed.push_back(*v);
  return removed;
}

}  // namespace vm_host_impl

std::vector<Value> restrict_host_builtins(VMHost& host, const NameSet& allowed) {
  std::vector<std::string> doomed;
  for (std::string& name : builtin_names_in_order(host))
    if (allowed.empty() || !allowed.contains(name)) doomed.push_back(std::move(name));
  return remove_ordered(host, doomed);
}

tl::expected<std::vector<Value>, PyError> prune_host_builtins_to_context(VMHost& host, PyObject* context) {
  std::vector<std::string> names = builtin_names_in_order(host);
  PyRef context_globals = PyRef::steal(PyObject_GetAttrString(context, "globals"));
  if (!context_globals) return pending();
  std::vector<std::string> doomed;
  for (std::string& name : names) {
    PyRef key = PyRef::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    if (!key) return pending();
    int present = PySequence_Contains(context_globals.get(), key.get());
    if (present < 0) return pending();
    if (!present) doomed.push_back(std::move(name));
  }
  return remove_ordered(host, doomed);
}

tl::expected<void, PyError> set_meta_file(VMHost& host, std::string_view path) {
  std::optional<Value> meta;
  {
    Globals::Reader reader = host.globals->read();
    if (auto v = reader.lookup("META")) meta = vm::clone_value(*v);
  }
  if (!meta) return {};
  PyRef object = vm::to_pyobject(*meta);
  vm::release_value(*meta);
  PyRef text = PyRef::steal(PyUnicode_FromStringAndSize(path.data(), static_cast<Py_ssize_t>(path.size())));
  if (!text) return pending();
  if (PyObject_SetAttrString(object.get(), "file", text.get()) < 0) return pending();
  return {};
}

// ---- The host operation table -------------------------------------------------------------

namespace vm_host_ops {

VMHost& host_of(void* h) { return *static_cast<VMHost*>(h); }

HostResult<std::optional<Value>> get_global(void* h, std::string_view name) {
  Globals::Reader reader = host_of(h).globals->read();
  if (auto v = reader.lookup(name)) return std::optional<Value>(vm::clone_value(*v));
  return std::optional<Value>{};
}

HostResult<std::optional<Value>> set_global(void* h, std::string_view name, Value value) {
  Value owned = vm::clone_value(value);
  return host_of(h).globals->write().bind(name, owned);
}

HostResult<std::optional<Value>> remove_global(void* h, std::string_view name) {
  return host_of(h).globals->write().remove(name);
}

HostResult<Value> call_operator(void* h, uint8_t index, Value a, Value b) {
  return call_operator_with(host_of(h).operator_fns, index, a, b);
}

HostResult<PyRef> registry(void*) {
  return tl::unexpected(vm::VMError::runtime_error(std::string(msg::kRegistryNotAvailable)));
}

HostResult<PyRef> py_iter(void* h, PyObject* object) { return py_iter_with(host_of(h).iter_fn.get(), object); }

bool has_global(void* h, std::string_view name) { return host_of(h).globals->read().contains(name); }

ClosureParent closure_parent(void* h, const std::shared_ptr<vm::NativeScope>* scope) {
  ClosureParent parent;
  if (scope && *scope) {
    parent.kind = ParentKind::Scope;
    parent.scope = *scope;
  } else {
    parent.kind = ParentKind::Globals;
    parent.globals = host_of(h).globals;
  }
  return parent;
}

HostResult<void> merge_globals_into(void*, PyObject*) { return {}; }

}  // namespace vm_host_ops

const HostOps VMHost::kOps = VELMOR_HOST_OPS_TABLE(vm_host_ops, VMHost);

}  // namespace velmor::host
