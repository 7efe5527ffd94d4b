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
//
// The object table relies on its users holding the interpreter lock, except in a sharing
// stretch (TableSharing): every use of the table by a thread without the interpreter lock lies
// inside one, opened by a thread that holds it. GilRelease opens one for its stretch; so does
// the ND pool's run around its threads, and a thread other than the main one for its whole life
// once it keeps values in its thread-locals (they are dropped at its exit, without the lock).
#pragma once

#include <Python.h>

#include <atomic>
#include <cstddef>
#include <utility>

#include "runtime/value/table_trace.h"

namespace velmor::vm {

// While one lives, threads without the interpreter lock may use the object table: every visit
// then takes the table's lock by compare-and-swap (object_table.h says why). Made by a thread
// that holds the interpreter lock and is inside no table visit; may end on any thread, once the
// uses without the interpreter lock it covers are over.
class TableSharing {
 public:
  TableSharing() noexcept { trace_detail::g_state.fetch_add(trace_detail::kSharing, std::memory_order_acq_rel); }
  ~TableSharing() { trace_detail::g_state.fetch_sub(trace_detail::kSharing, std::memory_order_acq_rel); }
  TableSharing(const TableSharing&) = delete;
  TableSharing& operator=(const TableSharing&) = delete;
};

// Keeps a sharing stretch open from now until this thread has exited (after its thread-locals
// are gone), unless it is the process's main thread (whose thread-locals go at process exit,
// after the interpreter) or has one open already. For the makers of thread-locals that hold
// values, which call it with the interpreter lock held.
void share_table_until_thread_exit();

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
// references get queued. The waiting thread holds no lock while others work. The stretch is a
// sharing one: native work done meanwhile may use the object table (the sharing ends once
// the lock is back).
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
  TableSharing sharing_;  // opened before the lock goes, closed after it is back
  PyThreadState* saved_;
};

}  // namespace velmor::vm
