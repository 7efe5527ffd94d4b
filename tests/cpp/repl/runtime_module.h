// velmor._vorn for the REPL's tests: the runtime module built in this process from the linked
// runtime, as the extension's initialiser builds it, so that the host package's context, registry
// and loader run against the same classes as the REPL. Every suite of the executable shares the
// one module: its classes can be registered once per process.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include "runtime/module/module_body.h"
#include "runtime/module_registration.h"

namespace velmor::repl::test_support {

inline void install_runtime_module() {
  static bool done = [] {
    namespace py = pybind11;
    py::module_ module = py::reinterpret_steal<py::module_>(PyModule_New("velmor._vorn"));
    if (embedding::module_body(module.ptr(), register_runtime_areas) < 0) throw py::error_already_set();
    py::dict scope;
    scope["module"] = module;
    py::exec(R"(
import os, sys
src = os.environ.get("VELMOR_SOURCE_DIR")
if src and os.path.join(src, "python") not in sys.path:
    sys.path.insert(0, os.path.join(src, "python"))
import velmor
sys.modules["velmor._vorn"] = module
velmor._vorn = module
)",
             scope);
    return true;
  }();
  (void)done;
}

}  // namespace velmor::repl::test_support
