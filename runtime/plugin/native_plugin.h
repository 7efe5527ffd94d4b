// The plugin host as Python sees it: importing a native plugin by name (find the library, load
// and register it, build its module namespace) and the three classes that carry plugin
// functions, objects and bound methods to Python. Every call into the plugin releases the
// interpreter lock; reference counts of plugin objects change only while it is held.
#pragma once

#include <pybind11/pybind11.h>

#include <memory>
#include <string>

#include "engine/plugin/plugin_abi.h"
#include "engine/plugin/plugin_library.h"
#include "engine/plugin/plugin_registry.h"
#include "engine/pure_value.h"

namespace velmor::plugin {

// A module-level plugin function: its name, the module's `call` and object callbacks, and a
// library reference (in the hooks) that keeps the code mapped.
struct NativePluginFn {
  std::string name;
  engine::PluginCallFn call = nullptr;
  engine::ObjectHooks hooks;
};

// A method bound to a plugin object: the name and one reference to the object's word.
struct NativePluginBoundMethod {
  std::string name;
  engine::PureRef object;
};

// The file name tried for a plugin target ("libvelmor_<target>.so").
std::string plugin_file_name(const std::string& target);

// A new ModuleNamespace for the plugin `target`: FileNotFoundError when no library file is found,
// RuntimeError for every load or registration failure. Needs the interpreter lock.
pybind11::object import_native_plugin(engine::PluginRegistry& registry, const std::string& target);

// NativePluginFn, NativePluginObject, NativePluginBoundMethod (handed out only) and
// ModuleNamespace.
void register_plugin_classes(pybind11::module_& m);

}  // namespace velmor::plugin
