// ModulePolicy as Python sees it: an immutable policy value (core/loader holds the
// logic). The import loader calls any policy's `check` by name; this class is the usual one.
#pragma once

#include <pybind11/pybind11.h>

#include "core/loader/module_policy.h"

namespace velmor::loader {

struct PyModulePolicy {
  ModulePolicyData data;
};

void register_module_policy(pybind11::module_& m);

}  // namespace velmor::loader
