// The exec step of module _vorn: it fills a new module object with the classes, functions and
// constants of the runtime, in the order of module_order.h.
//
// The areas register into a staging module, once per process: their classes are process-wide
// type objects (a second registration would make second ones, or fail outright for bound C++
// types), so every later import binds the very objects of the first. Functions defined with the
// module as their `self` are bound afresh to each new module object; the constants are built by
// each import.
#pragma once

#include <Python.h>
#include <pybind11/pybind11.h>

namespace velmor::embedding {

// Calls every area's registration function with the module it is given.
using AreaRegistration = void (*)(pybind11::module_& module);

// Fills `module`; 0, or -1 with the error set (the names added before the failure stay).
int module_body(PyObject* module, AreaRegistration register_areas);

}  // namespace velmor::embedding
