// Initialiser of module _vorn. It owns nothing but the order in which the areas register their
// classes and functions; each area keeps its own registration function.
#include "runtime/module_registration.h"

namespace py = pybind11;

PYBIND11_MODULE(_vorn, m) {
  m.doc() = "Velmor native runtime";
  velmor::register_debug(m);
  velmor::register_parser(m);
}
