// The registration entry points of module _vorn: one function per area, each adding that
// area's classes, functions and constants to the module. The module initialiser calls them
// in a fixed order; an area never registers anything from a static initialiser.
#pragma once

#include <pybind11/pybind11.h>

namespace velmor {

void register_debug(pybind11::module_& m);
void register_parser(pybind11::module_& m);

}  // namespace velmor
