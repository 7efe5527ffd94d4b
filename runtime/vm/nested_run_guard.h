// NestedRunGuard: the depth check of a native run that may start inside another (Python calls a
// Velmor function, which calls Python, which calls a Velmor function, ...). Each such run takes
// far more C stack than a Python frame, so counting it against the interpreter's recursion limit
// alone cannot keep the stack from overflowing when that limit is raised: the guard also refuses
// a run when the thread's stack has less than kNestedRunStackReserve left. Either way the run
// fails with RecursionError, as Python's own recursion does.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <limits>

#include "runtime/value/vm_context.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {

// Stack a nested run must find free to start: many times what one Python-to-Velmor-to-Python
// round takes (about 5.3 KB in the release build), and room to raise and report the error.
inline constexpr std::size_t kNestedRunStackReserve = std::size_t{512} << 10;

// Runs nested deeper than this fail even where the stack bounds are unknown.
inline constexpr std::size_t kMaxNestedRuns = 200;

namespace nested_run_detail {
using ThreadRuns = context_detail::ThreadRuns;
// Finds and records the lowest address of the thread's stack.
std::uintptr_t find_stack_low(ThreadRuns& runs);

inline std::size_t stack_room(ThreadRuns& runs) {
  const std::uintptr_t low = runs.stack_low ? runs.stack_low : find_stack_low(runs);
  if (low == 1) return std::numeric_limits<std::size_t>::max();
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  return here > low ? here - low : 0;
}
}  // namespace nested_run_detail

class NestedRunGuard {
 public:
  // On refusal a RecursionError "maximum recursion depth exceeded in a nested Velmor run" is
  // pending and entered() is false.
  NestedRunGuard() : NestedRunGuard(context_detail::thread_tables()) {}
  // The same on the thread whose slot the caller holds.
  explicit NestedRunGuard(context_detail::ThreadTables& thread);
  // The same where the caller has just found the thread's stack bounds known and at least
  // kNestedRunStackReserve left below it: only the interpreter's recursion count is consulted,
  // inline (the callback road makes that check itself on every call).
  struct StackRoomChecked {};
  NestedRunGuard(context_detail::ThreadTables& thread, StackRoomChecked) {
    if (Py_EnterRecursiveCall(msg::kNestedRunWhere)) return;
    ++thread.runs.nested;
    runs_ = &thread.runs;
  }
  ~NestedRunGuard() {
    if (!runs_) return;
    --runs_->nested;
    Py_LeaveRecursiveCall();
  }
  NestedRunGuard(const NestedRunGuard&) = delete;
  NestedRunGuard& operator=(const NestedRunGuard&) = delete;

  bool entered() const { return runs_ != nullptr; }

 private:
  // The thread's slot while the run is counted in it; null when refused.
  nested_run_detail::ThreadRuns* runs_ = nullptr;
};

// Bytes of stack left below the caller on this thread; SIZE_MAX when the bounds are unknown.
inline std::size_t native_stack_room(context_detail::ThreadTables& thread) {
  return nested_run_detail::stack_room(thread.runs);
}
inline std::size_t native_stack_room() { return native_stack_room(context_detail::thread_tables()); }

}  // namespace velmor::vm
