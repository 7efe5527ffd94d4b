// The module functions that the initialiser of _vorn adds itself: the two frozen-namespace
// builders, the undefined-name parser of the REPL and two leak-hunting views of OBJECT_TABLE.
#pragma once

#include <Python.h>

namespace velmor::embedding {

// A static method table, ended by an empty entry.
PyMethodDef* own_module_functions();

}  // namespace velmor::embedding
