// The interpreter's share of the dispatch loop's poll (every kInterruptPollMask + 1 instructions
// of the VM's life): Python's signal handlers run, so Ctrl+C stops a run on the main thread as
// it stops Python code; and once another Python thread has waited the switch interval
// (sys.getswitchinterval()) for the interpreter lock, the lock is handed to it and taken back
// after, so that other Python threads get their turn as under CPython's own loop. Nothing here
// runs between two polls: the instructions in between pay nothing.
#pragma once

#include <optional>

#include "runtime/value/vm_error.h"

namespace velmor::vm {

// Called with the interpreter lock held and the running frame's state written back (Python
// code may run: a signal handler, a finaliser of a reference queued while the lock was let go).
// The error a signal handler raised (KeyboardInterrupt becomes Interrupted), else nothing.
std::optional<VMError> poll_python();

// Whether a signal handler's exception failed a poll of this thread since the last call; the
// mark is cleared. Entries that report a failed run by text read it to raise KeyboardInterrupt.
bool take_signal_interrupt();

}  // namespace velmor::vm
