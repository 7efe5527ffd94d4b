// GlobalsProxy: a Globals map seen from Python as a dict-like object, so that Python-side code
// (the module loader the builtins set up, the pipeline's globals accessor, extension
// registration) reads the live bindings and writes reach the VM. An optional mirror receives
// every write as well, keeping a Python context's own globals dict in step.
//
// Instances are made natively only, and only on the thread that uses them: every method checks
// the calling thread first. A borrow of the map that conflicts with one already held (Python
// code run from inside `update` reaching the same map, say) raises RuntimeError; it never ends
// the process.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <thread>

#include "runtime/host/host_services.h"
#include "runtime/value/globals.h"
#include "runtime/value/py_ref.h"

namespace velmor::host {

class GlobalsProxy {
 public:
  GlobalsProxy(GlobalsRef globals, vm::PyRef mirror, uint64_t registry_key)
      : globals_(std::move(globals)), mirror_(std::move(mirror)), registry_key_(registry_key),
        owner_(std::this_thread::get_id()) {}

  pybind11::object get(pybind11::handle key, pybind11::handle default_value) const;
  pybind11::list keys() const;
  pybind11::list items() const;
  void update(pybind11::handle other);
  pybind11::object getitem(pybind11::handle key) const;
  void setitem(pybind11::handle key, pybind11::handle value);
  bool contains(pybind11::handle key) const;
  std::size_t size() const;
  pybind11::iterator iter() const;

  const GlobalsRef& globals() const { return globals_; }
  // The map, strong or weak; raises RuntimeError when a weak proxy's map is gone.
  GlobalsRef held_globals() const;
  uint64_t registry_key() const { return registry_key_; }

 private:
  void check_thread() const;
  friend PyResult make_weak_globals_proxy(const GlobalsRef& globals, uint64_t registry_key);
  GlobalsRef globals_;  // empty for a weak proxy
  GlobalsWeak weak_;
  vm::PyRef mirror_;
  uint64_t registry_key_;
  std::thread::id owner_;
};

// A new Python GlobalsProxy over `globals` (`mirror` may be empty). Fails only when the class
// is not registered.
PyResult make_globals_proxy(GlobalsRef globals, vm::PyRef mirror, uint64_t registry_key);

// A proxy that does not keep `globals` alive, for holders the map itself keeps alive (the
// source loader of the `import` builtin bound in it).
PyResult make_weak_globals_proxy(const GlobalsRef& globals, uint64_t registry_key);

void register_globals_proxy(pybind11::module_& m);

}  // namespace velmor::host
