// The process-wide queue of Python references given up by threads that do not hold the
// interpreter lock (a parallel worker dropping the last handle to an object, say). They wait
// here until some thread takes the lock: GilGuard and GilRelease drain the queue whenever they
// (re)acquire it, and so may any entry point that already holds the lock.
//
// Py_AddPendingCall would only ever run on the main thread, so it cannot serve here.
#pragma once

#include <Python.h>

#include <cstddef>

namespace velmor::vm {

// Queues one reference; never touches the object. Safe on any thread.
void defer_decref(PyObject* object) noexcept;
// Drops every queued reference. The caller holds the interpreter lock. Cheap when empty.
void drain_deferred_decrefs() noexcept;
// Number of references waiting (for tests and leak hunting).
std::size_t deferred_decref_count() noexcept;

// Takes the interpreter lock for the lifetime of the guard (nesting is fine) and drains the
// queue once it holds it.
class GilGuard {
 public:
  GilGuard() : state_(PyGILState_Ensure()) { drain_deferred_decrefs(); }
  ~GilGuard() { PyGILState_Release(state_); }
  GilGuard(const GilGuard&) = delete;
  GilGuard& operator=(const GilGuard&) = delete;

 private:
  PyGILState_STATE state_;
};

// Lets go of the interpreter lock for the lifetime of the guard (the caller must hold it);
// taking it back drains the queue, since the released stretch is where references get queued.
class GilRelease {
 public:
  GilRelease() : saved_(PyEval_SaveThread()) {}
  ~GilRelease() {
    PyEval_RestoreThread(saved_);
    drain_deferred_decrefs();
  }
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;

 private:
  PyThreadState* saved_;
};

}  // namespace velmor::vm
