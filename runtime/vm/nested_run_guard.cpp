#include "runtime/vm/nested_run_guard.h"

#include <Python.h>
#include <pthread.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace nested_run_detail {

namespace {

// The lowest address the main thread's stack may grow down to, without the read of
// /proc/self/maps that pthread_getattr_np makes for that thread: the stack's size limit counts
// from the top of its mapping, and the kernel puts the program's file name last there, a
// pointer's width below the top (AT_EXECFN points at it). The kernel keeps its other mappings
// at least 128 MB below that top, so a limit of up to kTrustedLimit (that gap with room to
// spare) can be taken as it is; a larger one may reach another mapping, and is left to
// pthread_getattr_np, which looks. 0 then, when the top is not where it should be, when the
// limit is unknown, or on another thread.
constexpr rlim_t kTrustedLimit = rlim_t{64} << 20;

std::uintptr_t main_thread_stack_low() {
  if (getpid() != static_cast<pid_t>(syscall(SYS_gettid))) return 0;
  const auto* file_name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  struct rlimit limit {};
  if (!file_name || getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur > kTrustedLimit) return 0;
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t top = reinterpret_cast<std::uintptr_t>(file_name) + std::strlen(file_name) + 1 + sizeof(void*);
  const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  if (top % page != 0 || here >= top || top - here >= limit.rlim_cur) return 0;
  return top - (static_cast<std::uintptr_t>(limit.rlim_cur) & ~(page - 1));
}

}  // namespace

std::uintptr_t find_stack_low(ThreadRuns& runs) {
  std::uintptr_t low = main_thread_stack_low();
  pthread_attr_t attr;
  if (low == 0 && pthread_getattr_np(pthread_self(), &attr) == 0) {
    low = 1;
    void* addr = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) low = reinterpret_cast<std::uintptr_t>(addr);
    pthread_attr_destroy(&attr);
  }
  if (low == 0) low = 1;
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

}  // namespace velmor::vm
