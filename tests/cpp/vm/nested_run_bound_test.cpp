// The stack bound behind the nested-run depth check: on the main thread it is worked out from
// the stack's start and its size limit, and must never lie below the bound the C library gives
// (the room would be overstated and a deep nest could run off the stack), nor far above it.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>

#include <cstdint>
#include <thread>

#include "runtime/vm/nested_run_guard.h"

namespace velmor::vm {
namespace {

std::uintptr_t library_stack_low() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return 0;
  void* addr = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  return got == 0 ? reinterpret_cast<std::uintptr_t>(addr) : 0;
}

std::uintptr_t our_stack_low() {
  context_detail::ThreadRuns runs;
  const std::uintptr_t low = nested_run_detail::find_stack_low(runs);
  EXPECT_EQ(runs.stack_low, low);
  return low;
}

TEST(NestedRunBound, MainThreadBoundIsTheLibrarysOrJustAbove) {
  struct rlimit limit {};
  ASSERT_EQ(getrlimit(RLIMIT_STACK, &limit), 0);
  const std::uintptr_t library = library_stack_low();
  const std::uintptr_t ours = our_stack_low();
  ASSERT_NE(library, 0u);
  EXPECT_GE(ours, library);
  // Above by no more than the program's arguments and environment.
  EXPECT_LT(ours - library, std::uintptr_t{1} << 20);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  EXPECT_LT(ours, here);
  if (limit.rlim_cur != RLIM_INFINITY) {
    EXPECT_LE(here - ours, limit.rlim_cur);
  }
}

TEST(NestedRunBound, OtherThreadsTakeTheLibrarysBound) {
  std::uintptr_t library = 0;
  std::uintptr_t ours = 0;
  std::thread([&] {
    library = library_stack_low();
    ours = our_stack_low();
  }).join();
  EXPECT_NE(library, 0u);
  EXPECT_EQ(ours, library);
}

TEST(NestedRunBound, RoomIsMeasuredFromTheCaller) {
  context_detail::ThreadRuns runs;
  const std::size_t room = nested_run_detail::stack_room(runs);
  EXPECT_NE(room, 0u);
  EXPECT_GT(room, kNestedRunStackReserve);
  EXPECT_NE(runs.stack_low, 0u);
}

}  // namespace
}  // namespace velmor::vm
