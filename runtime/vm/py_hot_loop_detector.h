// The Python class HotLoopDetector: the JIT's hot counter for Python code.
#pragma once

#include <pybind11/pybind11.h>

namespace velmor::vm {

void register_hot_loop_detector(pybind11::module_& m);

}  // namespace velmor::vm
