// The process-wide queue of Python references given up by threads that do not hold the
// interpreter lock (a parallel worker dropping the last handle to an object, say). They wait
// here until some thread takes the lock: GilGuard and GilRelease drain the queue whenever they
// (re)acquire it, and so may any entry point that already holds the lock.
//
// Py_AddPendingCall would only ever run on the main thread, so it cannot serve here.
//
// Each thread also keeps a lock-nesting count: the number of GilGuards open on it. Code that
// gives the lock up entirely for native work (plugin calls, the parallel ND pool) saves the
// count and sets it to zero for the stretch, so that guards taken meanwhile on this thread
// count from zero, and restores it when it takes the lock back (GilRelease does all of it).
// Whether a dropped reference is queued is decided by whether the thread holds the lock at
// that moment, which is exactly the case while the count is zero inside such a stretch.
#pragma once

#include <Python.h>

#include <cstddef>
#include <utility>

namespace velmor::vm {

// Queues one reference; never touches the object. Safe on any thread.
void defer_decref(PyObject* object) noexcept;
// Drops every queued reference. The caller holds the interpreter lock. Cheap when empty.
void drain_deferred_decrefs() noexcept;
// Number of references waiting (for tests and leak hunting).
std::size_t deferred_decref_count() noexcept;

namespace gil_detail {
extern thread_local constinit long t_lock_nesting;
}
// GilGuards open on this thread (reset to zero inside a GilRelease stretch).
inline long gil_nesting_count() { return gil_detail::t_lock_nesting; }

// Takes the interpreter lock for the lifetime of the guard (nesting is fine) and drains the
// queue once it holds it. Pool threads take the lock this way.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) {
    ++gil_detail::t_lock_nesting;
    drain_deferred_decrefs();
  }
  ~GilGuard() {
    --gil_detail::t_lock_nesting;
    PyGILState_Release(state_);
  }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Lets go of the interpreter lock for the lifetime of the guard (the caller must hold it):
// saves the lock-nesting count and sets it to zero, releases the lock; at the end restores the
// count, retakes the lock and drains the queue, since the released stretch is where
// references get queued. The waiting thread holds no lock while others work.
class GilRelease {
 public:
  GilRelease() : saved_count_(std::exchange(gil_detail::t_lock_nesting, 0)), saved_(PyEval_SaveThread()) {}
  ~GilRelease() {
    PyEval_RestoreThread(saved_);
    gil_detail::t_lock_nesting = saved_count_;
    drain_deferred_decrefs();
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  long saved_count_;
  PyThreadState* saved_;
};

}  // namespace velmor::vm
