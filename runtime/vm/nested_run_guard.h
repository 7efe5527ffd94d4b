// NestedRunGuard: the depth check of a native run that may start inside another (Python calls a
// Velmor function, which calls Python, which calls a Velmor function, ...). Each such run takes
// far more C stack than a Python frame, so counting it against the interpreter's recursion limit
// alone cannot keep the stack from overflowing when that limit is raised: the guard also refuses
// a run when the thread's stack has less than kNestedRunStackReserve left. Either way the run
// fails with RecursionError, as Python's own recursion does.
#pragma once

#include <cstddef>

namespace velmor::vm {

// Stack a nested run must find free to start: many times what one Python-to-Velmor-to-Python
// round takes (about 5.3 KB in the release build), and room to raise and report the error.
inline constexpr std::size_t kNestedRunStackReserve = std::size_t{512} << 10;

// Runs nested deeper than this fail even where the stack bounds are unknown.
inline constexpr std::size_t kMaxNestedRuns = 200;

class NestedRunGuard {
 public:
  // On refusal a RecursionError "maximum recursion depth exceeded in a nested Velmor run" is
  // pending and entered() is false.
  NestedRunGuard();
  ~NestedRunGuard();
  NestedRunGuard(const NestedRunGuard&) = delete;
  NestedRunGuard& operator=(const NestedRunGuard&) = delete;

  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// Bytes of stack left below the caller on this thread; SIZE_MAX when the bounds are unknown.
std::size_t native_stack_room();

}  // namespace velmor::vm
