// The equality of two struct instances that define no op_eq / op_ne: same type, or two
// structurally equal types, and pairwise equal field values. Decided on the VM's own registry;
// the field values are compared with the ordinary value equality, which may run Python.
#pragma once

#include <tl/expected.hpp>

#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// Both operands struct words (borrowed). False when either instance is not live. The first
// error of a field comparison is returned as it is.
tl::expected<bool, VMError> struct_instances_equal(VM& vm, Value left, Value right);

}  // namespace velmor::vm
