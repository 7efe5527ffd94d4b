// run_frame: the interpreter. One function executes the instructions of the running frame
// until the run finishes, fails or is interrupted; calls and returns between Velmor functions
// move between the slots of the frame stack instead of recursing. Only the frame runner (execution.h) calls it.
#pragma once

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using RunResult = tl::expected<Value, VMError>;

// Instructions of the VM's life between two polls of the interrupt flag.
inline constexpr uint64_t kInterruptPollMask = 0xFFFF;

// `frame` is the run's first frame, off the frame stack: while the loop runs its header is in
// the running slot of `vm.frames` (where no other run may be in progress), and on return `frame`
// holds the innermost frame that was running. The result owns its reference. A failing instruction leaves with `frame.ip` past it and
// `vm.current_start_byte` at its position.
RunResult run_frame(VM& vm, Frame& frame, const host::HostHandle& host);

// run_frame for a first frame made in the running slot of `vm.frames` (enter_running_in_place):
// on return the slot holds the innermost frame that was running, and no header moves.
RunResult run_running_frame(VM& vm, const host::HostHandle& host);

}  // namespace velmor::vm
