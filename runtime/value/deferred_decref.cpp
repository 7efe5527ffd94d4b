// The deferred-decref queue. A plain mutex suffices: it is taken only to push one pointer or to
// swap the whole vector out, and no Python code ever runs under it.
#include "runtime/value/deferred_decref.h"

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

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

namespace {

thread_local constinit bool t_shares_table = false;

// The stretch closes from a thread-specific key's destructor: the C library runs those after
// every thread_local destructor of the thread, whatever order these were made in.
pthread_key_t sharing_key() {
  static const pthread_key_t key = [] {
    pthread_key_t made;
    if (pthread_key_create(&made, [](void*) {
          trace_detail::g_state.fetch_sub(trace_detail::kSharing, std::memory_order_acq_rel);
        }) != 0)
      std::abort();
    return made;
  }();
  return key;
}

}  // namespace

void share_table_until_thread_exit() {
  if (t_shares_table) [[likely]]
    return;
  t_shares_table = true;
  if (static_cast<pid_t>(syscall(SYS_gettid)) == getpid()) return;
  const pthread_key_t key = sharing_key();
  trace_detail::g_state.fetch_add(trace_detail::kSharing, std::memory_order_acq_rel);
  // Any value but null runs the destructor.
  static char mark;
  if (pthread_setspecific(key, &mark) != 0) std::abort();
}

std::size_t deferred_decref_count() noexcept {
  DeferredQueue& q = deferred_queue();
  std::lock_guard<std::mutex> lock(q.mutex);
  return q.objects.size();
}

namespace {

// True only when this thread surely holds the interpreter lock: the thread state that holds
// it was made on this thread. Cheaper than PyGILState_Check (no thread-specific lookup); a
// false answer is settled by the full check below.
inline bool surely_holds_the_lock() {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
  const PyThreadState* holder = _PyThreadState_UncheckedGet();
  return holder && holder->thread_id == static_cast<unsigned long>(pthread_self());
#else
  return false;
#endif
}

}  // namespace

void release_pyobject(PyObject* object) noexcept {
  if (!object) return;
  if (surely_holds_the_lock()) [[likely]] {
    Py_DECREF(object);
    return;
  }
  // After finalisation no thread will ever hold the lock again: the reference is abandoned.
  if (!Py_IsInitialized()) return;
  if (PyGILState_Check()) {
    Py_DECREF(object);
  } else {
    defer_decref(object);
  }
}

}  // namespace velmor::vm
