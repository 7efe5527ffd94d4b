// The poll's Python side: signal handlers and the hand-over of the interpreter lock. Called only
// from the dispatch loop's poll, never per instruction.
#include "runtime/vm/python_poll.h"

#include <Python.h>

#include <chrono>
#include <cstdint>
#include <utility>

#include "runtime/value/deferred_decref.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::vm {
namespace {

using Clock = std::chrono::steady_clock;

// When this thread last took the interpreter lock at a poll (or first polled): a thread runs
// one Velmor run at a time, nested runs included, so the thread is what the interval counts for.
thread_local Clock::time_point t_lock_taken{};
thread_local bool t_signal_interrupt = false;

}  // namespace

std::optional<VMError> poll_python() {
  // Off the main thread this returns at once; on it, it runs the handlers of the signals that
  // arrived since the last check.
  if (PyErr_CheckSignals() != 0) [[unlikely]] {
    t_signal_interrupt = true;
    return pyerr_to_vm_error(PyError::fetch());
  }
  const Clock::time_point now = Clock::now();
  const std::chrono::microseconds interval(_PyEval_GetSwitchInterval());
  if (now - t_lock_taken < interval) return std::nullopt;
  if (t_lock_taken != Clock::time_point{}) {
    // A thread waiting for the lock takes it as soon as it is let go (CPython hands it over
    // when a waiter asked for it); without one this costs a lock and unlock.
    GilRelease released;
  }
  t_lock_taken = Clock::now();
  return std::nullopt;
}

bool take_signal_interrupt() { return std::exchange(t_signal_interrupt, false); }

}  // namespace velmor::vm
