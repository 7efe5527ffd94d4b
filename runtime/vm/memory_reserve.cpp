#include "runtime/vm/memory_reserve.h"

#include <sys/mman.h>

#include <atomic>
#include <cstddef>

namespace velmor::vm {
namespace {

// Room for the error's text and snippet, the frames' release and the caller's next lines.
constexpr std::size_t kReserveBytes = std::size_t{4} << 20;

std::atomic<void*> g_reserve{nullptr};

}  // namespace

void arm_memory_reserve() noexcept {
  if (g_reserve.load(std::memory_order_relaxed)) [[likely]]
    return;
  void* mapped = mmap(nullptr, kReserveBytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mapped == MAP_FAILED) return;
  void* expected = nullptr;
  if (!g_reserve.compare_exchange_strong(expected, mapped)) munmap(mapped, kReserveBytes);
}

void release_memory_reserve() noexcept {
  if (void* mapped = g_reserve.exchange(nullptr)) munmap(mapped, kReserveBytes);
}

}  // namespace velmor::vm
