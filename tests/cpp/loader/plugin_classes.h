// The plugin object classes, registered once for the test executable into a module of its own.
#pragma once

#include <pybind11/pybind11.h>

#include "runtime/plugin/native_plugin.h"

namespace velmor::testing {

inline pybind11::module_& plugin_classes() {
  static pybind11::module_* module = [] {
    auto* m = new pybind11::module_(
        pybind11::reinterpret_steal<pybind11::module_>(PyModule_New("loader_test_plugin_classes")));
    // The classes register once per process (another suite of this executable may have).
    if (!pybind11::detail::get_type_info(typeid(plugin::NativePluginFn))) plugin::register_plugin_classes(*m);
    return m;
  }();
  return *module;
}

}  // namespace velmor::testing
