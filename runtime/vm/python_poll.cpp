// The poll's Python side: signal handlers and the hand-over of the interpreter lock. Called only
// from the dispatch loop's poll, never per instruction.
#include "runtime/vm/python_poll.h"

#include <Python.h>

#include <utility>

#include "runtime/value/collector_drops.h"
#include "runtime/value/deferred_decref.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/lock_request.h"

namespace velmor::vm {
namespace {

thread_local bool t_signal_interrupt = false;

}  // namespace

std::optional<VMError> poll_python() {
  // Off the main thread this returns at once; on it, it runs the handlers of the signals that
  // arrived since the last check.
  if (PyErr_CheckSignals() != 0) [[unlikely]] {
    t_signal_interrupt = true;
    return pyerr_to_vm_error(PyError::fetch());
  }
  if (velmor_lock_requested()) {
    // Letting the lock go now hands it over: with the request raised, the release waits until
    // the waiting thread has taken it, as under CPython's own loop. Letting it go on a timer
    // instead would race the waiter, which is still waking when this thread takes it back.
    GilRelease released;
  }
  // A safe point: what the collector let go of since the last poll is dropped here.
  if (collector_drops_waiting()) [[unlikely]]
    drop_collector_values();
  return std::nullopt;
}

bool take_signal_interrupt() { return std::exchange(t_signal_interrupt, false); }

}  // namespace velmor::vm
