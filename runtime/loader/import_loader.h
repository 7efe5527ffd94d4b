// ImportLoader: the `import` builtin of a program. A call checks the target's shape and the
// protocol, finds the caller's directory, applies the module policy, resolves the target to a
// file, a package, a Python module or a native plugin, loads and caches it, and either returns
// the module or binds names from it into the program's globals.
//
// A loader is bound to the thread that made it and is held exclusively for a whole call: a
// module whose loading calls the same loader object again fails with "Already borrowed".
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

#include "engine/plugin/plugin_registry.h"
#include "runtime/value/globals.h"

namespace velmor::loader {

class ImportLoader {
 public:

  std::string ext_suffix;
  // Weak: the loader of a host's builtins is bound in these very globals. A loader made from
  // Python, which nothing binds there, holds them in `owned_globals` as well.
  host::GlobalsWeak globals;
  std::unordered_map<std::string, pybind11::object> module_cache;
  std::shared_ptr<engine::PluginRegistry> plugin_registry = std::make_shared<engine::PluginRegistry>();
  pybind11::object policy;      // null when absent
  pybind11::object vlm_loader;  // null when absent
  pybind11::object context;     // null when absent
  uint64_t registry_key = 0;
  bool verbose = false;
  // A loader made for a run over a Python execution context: it owns its (otherwise unused)
  // globals table, reads the context's `module_policy` at every call, finds "META", "argv" and
  // "_executable" in the context's `globals` dict and binds selected names there too.
  bool context_globals = false;
  // The table `globals` refers to, held by loaders made from Python and by context loaders.
  host::GlobalsRef owned_globals;
  std::thread::id owner = std::this_thread::get_id();
  bool busy = false;
};

// The interpreter's extension-module suffix (".so" when it reports none); raises on failure.
std::string interpreter_ext_suffix();

// A new Python ImportLoader over `globals` (the builtins builder's constructor); `policy` and
// `vlm_loader` may be null.
pybind11::object new_import_loader(host::GlobalsRef globals, pybind11::handle policy, pybind11::handle vlm_loader,
                                   uint64_t registry_key);

// A new Python ImportLoader for runs whose globals live in `context.globals`; its source
// modules load through `velmor.loader.ModuleLoader(context)`.
pybind11::object new_context_import_loader(pybind11::handle context, uint64_t registry_key);

// Runs `load_extension` of the product package for a module that declares itself an extension.
void run_extension_hook(ImportLoader& loader, pybind11::handle module);

// The entry module of a package, or a ModuleNamespace of its exports.
pybind11::object load_package(pybind11::handle vlm_loader, const std::string& dir, const std::string& name);

void register_import_loader(pybind11::module_& m);
void register_extension_context_proxy(pybind11::module_& m);
void register_nd_import_stub(pybind11::module_& m);

}  // namespace velmor::loader
