// Ref and TailCall: the Python-side node for a reference to a name (the counterpart of the IR
// Ref variant) and the signal a function body returns to make the Python executor's trampoline
// jump instead of calling. Both are plain data, changed only through __setstate__.
#pragma once

#include <Python.h>

namespace velmor::ir {

PyTypeObject* ref_type_object();
PyTypeObject* tail_call_type_object();

}  // namespace velmor::ir
