// The AttributeError a failed attribute read on a Python object becomes for the VM: Python's
// own message, plus a did-you-mean hint drawn from dir() of the object.
#pragma once

#include <Python.h>

#include <string_view>

#include "runtime/value/py_error.h"
#include "runtime/value/vm_error.h"

namespace velmor::host {

// Any exception that is not an AttributeError goes through pyerr_to_vm_error unchanged.
// Needs the interpreter lock.
vm::VMError enrich_attribute_error(PyObject* object, std::string_view name, vm::PyError error);

}  // namespace velmor::host
