// VelmorRuntime: the object scripts see as the builtin `velmor`. It reports the language
// version, the pragma switches in force (read from the native PragmaContext at the moment of
// each read), the modules loaded so far and the registered extensions. The product's Python
// package creates and wires it; no native code calls it.
#pragma once

#include <Python.h>

namespace velmor::embedding {

// Null with the error set when the type object cannot be made.
PyTypeObject* velmor_runtime_type_object();

}  // namespace velmor::embedding
