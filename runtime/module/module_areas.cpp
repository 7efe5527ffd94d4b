// The areas of module _vorn, registered in one place for the extension's initialiser and for
// the C++ tests that build the module inside their own process.
#include "runtime/module_registration.h"

#include "engine/cells/gmp_memory.h"

namespace velmor {

void register_runtime_areas(pybind11::module_& m) {
  QuickClassLookups quick_lookups;
  install_gmp_memory_functions();  // GMP's allocation failures become MemoryError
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
  velmor::register_format_tools(m);
  velmor::register_cache(m);
  velmor::register_varez_log(m);
  velmor::register_ir(m);
  velmor::register_transformer(m);
  velmor::register_linter(m);
  vm::install_vm_function_calls();
}

}  // namespace velmor
