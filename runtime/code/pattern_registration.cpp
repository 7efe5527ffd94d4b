// Registers the Python pattern classes on module _vorn. The types are made on first use by
// pattern_classes.cpp; this only adds them to the module, which binds each at its first read.
#include <pybind11/pybind11.h>

#include "runtime/code/pattern_classes.h"
#include "runtime/module_registration.h"

namespace velmor {

namespace {

template <vm::PatternClass K>
PyTypeObject* pattern_type() {
  return vm::pattern_type_object(K);
}

}  // namespace

void register_patterns(pybind11::module_& m) {
  struct Entry {
    const char* name;
    PyTypeObject* (*type)();
  };
  static constexpr Entry kEntries[] = {
      {"PatternWildcard", pattern_type<vm::PatternClass::Wildcard>},
      {"PatternLiteral", pattern_type<vm::PatternClass::Literal>},
      {"PatternVar", pattern_type<vm::PatternClass::Var>},
      {"PatternOr", pattern_type<vm::PatternClass::Or>},
      {"PatternTuple", pattern_type<vm::PatternClass::Tuple>},
      {"PatternStruct", pattern_type<vm::PatternClass::Struct>},
      {"PatternEnum", pattern_type<vm::PatternClass::Enum>},
  };
  for (const Entry& e : kEntries) add_type_object(m, e.name, e.type);
}

}  // namespace velmor
