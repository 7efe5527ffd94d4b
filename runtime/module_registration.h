// The registration entry points of module _vorn: one function per area, each adding that
// area's classes, functions and constants to the module it is given. The initialiser calls
// them once per process; the place of each name in the module and in __all__ comes from
// runtime/module/module_order.cpp, not from the order of the calls. An area never registers
// anything from a static initialiser.
#pragma once

#include <pybind11/pybind11.h>

namespace velmor {

void register_code_objects(pybind11::module_& m);
void register_debug(pybind11::module_& m);
void register_host(pybind11::module_& m);
void register_parser(pybind11::module_& m);
void register_pipeline(pybind11::module_& m);
void register_traits(pybind11::module_& m);
void register_vm(pybind11::module_& m);
void register_vm_calls(pybind11::module_& m);

}  // namespace velmor
