// The configuration classes' shared pieces: the ConfigSource value the manager hands out, the
// ModulePolicy objects of its policy queries, and the registration steps of the area.
#pragma once

#include <pybind11/pybind11.h>

#include "core/config/config_keys.h"
#include "core/config/config_state.h"
#include "runtime/loader/py_module_policy.h"

namespace velmor::config {

struct PyConfigSource {
  ConfigSource source;
};

// A new ModulePolicy object (the import loader's class) holding a copy of `policy`.
inline pybind11::object module_policy_object(const ModulePolicy& policy) {
  return pybind11::cast(loader::PyModulePolicy{policy});
}

void register_config_source(pybind11::module_& m);
void register_config_value(pybind11::module_& m);
void register_config_manager(pybind11::module_& m);
void register_config_functions(pybind11::module_& m);
void register_format_config(pybind11::module_& m);

}  // namespace velmor::config
