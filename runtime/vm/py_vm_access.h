// What other areas of the runtime may see of a Python VM object besides its methods.
#pragma once

#include <Python.h>

#include <atomic>
#include <memory>

namespace velmor::vm {

// The interrupt flag of the VM object `object` (set from any thread, it ends the VM's run as
// an interruption), or null when `object` is not a VM. The flag stays the VM's for its life.
std::shared_ptr<std::atomic<bool>> py_vm_interrupt_flag(PyObject* object);

}  // namespace velmor::vm
