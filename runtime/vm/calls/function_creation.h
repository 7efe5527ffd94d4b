// Function creation at run time (MakeFunction) and the late binding of closures into each other's
// captured scopes (PatchClosure). Every patched closure is remembered (weakly) on the VM's
// escaped-closure list, whose cycles closure_sweep.h frees.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/frames/native_scope.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// The parent scope a new closure scope links to, from what the host answers.
ScopeParent scope_parent_of(host::ClosureParent parent);

tl::expected<void, VMError> make_function(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
// MakeFunction over code read straight from the running code's constant `index` (a LoadConst
// just before it): the constant is borrowed in place of being pushed, taken and released.
tl::expected<void, VMError> make_function_from_constant(VM& vm, Frame& frame, const host::HostHandle& host,
                                                        uint32_t index, uint32_t arg);
void patch_closure(VM& vm, Frame& frame, uint32_t arg);

}  // namespace velmor::vm
