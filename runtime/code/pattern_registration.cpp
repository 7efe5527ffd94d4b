// Registers the Python pattern classes on module _vorn. The types are made on first use by
// pattern_classes.cpp; this only adds them to the module.
#include <pybind11/pybind11.h>

#include "runtime/code/pattern_classes.h"
#include "runtime/module_registration.h"

namespace velmor {

void register_patterns(pybind11::module_& m) {
  struct Entry {
    const char* name;
    vm::PatternClass which;
  };
  static constexpr Entry kEntries[] = {
      {"PatternWildcard", vm::PatternClass::Wildcard}, {"PatternLiteral", vm::PatternClass::Literal},
      {"PatternVar", vm::PatternClass::Var},           {"PatternOr", vm::PatternClass::Or},
      {"PatternTuple", vm::PatternClass::Tuple},       {"PatternStruct", vm::PatternClass::Struct},
      {"PatternEnum", vm::PatternClass::Enum},
  };
  for (const Entry& e : kEntries) {
    PyObject* type = reinterpret_cast<PyObject*>(vm::pattern_type_object(e.which));
    if (PyModule_AddObjectRef(m.ptr(), e.name, type) < 0) throw pybind11::error_already_set();
  }
}

}  // namespace velmor
