// ModuleNamespace: a read-only snapshot of named objects with a name of its own. The import
// loader hands one back for every Python module and file it loads, for the builtin plugin
// aliases and for packages with an export list; the plugin host makes one per native plugin.
// It keeps no reference to the module it was made from, only to the entries.
#pragma once

#include <pybind11/pybind11.h>

#include <map>
#include <string>

namespace velmor::plugin {

class ModuleNamespace {
 public:
  explicit ModuleNamespace(std::string name) : name_(std::move(name)) {}

  const std::string& name() const { return name_; }
  // Replaces an entry of the same name.
  void set(std::string key, pybind11::object value) { attrs_.insert_or_assign(std::move(key), std::move(value)); }
  // The entry, or AttributeError "Module '{}' has no attribute '{}'".
  pybind11::object getattr(const std::string& key) const;
  pybind11::list dir() const;
  std::string repr() const;

 private:
  std::string name_;
  std::map<std::string, pybind11::object> attrs_;  // sorted by bytes, as dir() lists them
};

// A new Python ModuleNamespace (the class must be registered).
pybind11::object make_namespace(ModuleNamespace space);

// The module's public attributes at this moment (names not beginning with '_'; reads that fail
// are skipped). A failing dir(), or a non-str entry in it, raises.
pybind11::object namespace_from_module(pybind11::handle module, const std::string& name);

void register_module_namespace(pybind11::module_& m);

}  // namespace velmor::plugin
