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

inline void register_areas(pybind11::module_& m) {
  QuickClassLookups quick_lookups;
  velmor::register_debug(m);
  velmor::register_parser(m);
  velmor::register_patterns(m);
  velmor::register_pipeline(m);
  velmor::register_pragma_classes(m);
  velmor::register_repl_text(m);
  velmor::register_code_objects(m);
  velmor::register_compiler(m);
  velmor::register_config_classes(m);
  velmor::register_context(m);
  velmor::register_host(m);
  velmor::register_loader(m);
  velmor::register_nd(m);
  velmor::register_traits(m);
  velmor::register_user_types(m);
  velmor::register_vm(m);
  velmor::register_freeze(m);
  velmor::register_cache(m);
  velmor::register_varez_log(m);
  velmor::register_ir(m);
  velmor::register_transformer(m);
  vm::install_vm_function_calls();
}

inline void install_runtime_module() {
  static bool done = [] {
    namespace py = pybind11;
    py::module_ module = py::reinterpret_steal<py::module_>(PyModule_New("velmor._vorn"));
    if (embedding::module_body(module.ptr(), register_areas) < 0) throw py::error_already_set();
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
