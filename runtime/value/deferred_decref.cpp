// The deferred-decref queue. A plain mutex suffices: it is taken only to push one pointer or to
// swap the whole vector out, and no Python code ever runs under it.
#include "runtime/value/deferred_decref.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "runtime/value/py_ref.h"

namespace velmor::vm {

namespace gil_detail {
thread_local constinit long t_lock_nesting = 0;
}

namespace {

struct DeferredQueue {
  std::mutex mutex;
  std::vector<PyObject*> objects;
  std::atomic<bool> pending{false};
};

// Never destroyed: threads may still queue during interpreter shutdown.
DeferredQueue& deferred_queue() {
  static DeferredQueue* queue = new DeferredQueue;
  return *queue;
}

}  // namespace

void defer_decref(PyObject* object) noexcept {
  if (!object) return;
  DeferredQueue& q = deferred_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  q.objects.push_back(object);
  q.pending.store(true, std::memory_order_release);
}

void drain_deferred_decrefs() noexcept {
  DeferredQueue& q = deferred_queue();
  if (!q.pending.load(std::memory_order_acquire)) return;
  std::vector<PyObject*> batch;
  {
    std::lock_guard<std::mutex> lock(q.mutex);
    batch.swap(q.objects);
    q.pending.store(false, std::memory_order_release);
  }
  // Outside the queue's mutex: a destructor run here may queue again.
  for (PyObject* o : batch) Py_DECREF(o);
}

std::size_t deferred_decref_count() noexcept {
  DeferredQueue& q = deferred_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.objects.size();
}

void release_pyobject(PyObject* object) noexcept {
  if (!object) return;
  // After finalisation no thread will ever hold the lock again: the reference is abandoned.
  if (!Py_IsInitialized()) return;
  if (PyGILState_Check()) {
    Py_DECREF(object);
  } else {
    defer_decref(object);
  }
}

}  // namespace velmor::vm
