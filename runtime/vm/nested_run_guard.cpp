#include "runtime/vm/nested_run_guard.h"

#include <Python.h>
#include <pthread.h>

#include <cstdint>
#include <limits>

#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace nested_run_detail {

std::uintptr_t find_stack_low(ThreadRuns& runs) {
  std::uintptr_t low = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  runs.stack_low = low;
  return low;
}

}  // namespace nested_run_detail

NestedRunGuard::NestedRunGuard(context_detail::ThreadTables& thread) {
  nested_run_detail::ThreadRuns& runs = thread.runs;
  const std::size_t room = nested_run_detail::stack_room(runs);
  const bool known = room != std::numeric_limits<std::size_t>::max();
  if (room < kNestedRunStackReserve || (!known && runs.nested >= kMaxNestedRuns)) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", msg::kNestedRunWhere);
    return;
  }
  if (Py_EnterRecursiveCall(msg::kNestedRunWhere)) return;
  ++runs.nested;
  runs_ = &runs;
}

NestedRunGuard::~NestedRunGuard() {
  if (!runs_) return;
  --runs_->nested;
  Py_LeaveRecursiveCall();
}

}  // namespace velmor::vm
