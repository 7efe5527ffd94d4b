// unwind_frame: offers a failed instruction's error to the handlers of the running frame. The
// frame runner calls it for the failing frame and, for catchable errors, for each caller in
// turn; the first frame that takes the error continues at its handler.
#pragma once

#include "runtime/frames/frame.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// True when a handler of the frame took the error; the frame's `ip` then designates it. For the
// Return signal the returned value is on top of the frame's stack and stays there for the
// finally block, which ResumeUnwind ends by returning it.
bool unwind_frame(VM& vm, Frame& frame, const VMError& error);

}  // namespace velmor::vm
