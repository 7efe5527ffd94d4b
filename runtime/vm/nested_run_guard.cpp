#include "runtime/vm/nested_run_guard.h"

#include <Python.h>
#include <pthread.h>

#include <cstdint>
#include <limits>

#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

// The lowest address of the thread's stack, found once per thread; 1 when it cannot be known.
thread_local std::uintptr_t t_stack_low = 0;
thread_local std::size_t t_nested_runs = 0;

std::uintptr_t stack_low() {
  if (t_stack_low) return t_stack_low;
  std::uintptr_t low = 1;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  t_stack_low = low;
  return low;
}

}  // namespace

std::size_t native_stack_room() {
  const std::uintptr_t low = stack_low();
  if (low == 1) return std::numeric_limits<std::size_t>::max();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}

NestedRunGuard::NestedRunGuard() {
  const std::size_t room = native_stack_room();
  const bool known = room != std::numeric_limits<std::size_t>::max();
  if (room < kNestedRunStackReserve || (!known && t_nested_runs >= kMaxNestedRuns)) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", msg::kNestedRunWhere);
    return;
  }
  if (Py_EnterRecursiveCall(msg::kNestedRunWhere)) return;
  ++t_nested_runs;
  entered_ = true;
}

NestedRunGuard::~NestedRunGuard() {
  if (!entered_) return;
  --t_nested_runs;
  Py_LeaveRecursiveCall();
}

}  // namespace velmor::vm
