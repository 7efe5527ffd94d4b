// Function creation at run time (MakeFunction), the late binding of closures into each other's
// captured scopes (PatchClosure), and the sweep that frees closure cycles the patching creates.
// Reference counting alone never frees two closures whose scopes bind each other; every patched
// closure is therefore remembered (weakly) on the VM's escaped-closure list, and the sweep
// breaks the cycles that nothing outside them still holds.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/frames/native_scope.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// Components larger than this are judged alive without further exploration.
inline constexpr std::size_t kSweepComponentLimit = 256;

// The parent scope a new closure scope links to, from what the host answers.
ScopeParent scope_parent_of(host::ClosureParent parent);

tl::expected<void, VMError> make_function(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
void patch_closure(VM& vm, Frame& frame, uint32_t arg);
void sweep_escaped_closures(VM& vm);

}  // namespace velmor::vm
