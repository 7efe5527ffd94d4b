// A u64 computed at most once, by whichever thread asks first; the others wait for it. Code
// objects keep their JIT hash in one: several VMs may ask for it at the same moment.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <thread>

namespace velmor::vm {

class OnceU64 {
 public:
  OnceU64() = default;
  // Copies and moves take the value if it is there; a computation in flight is not carried over.
  OnceU64(const OnceU64& o) { copy_from(o); }
  OnceU64& operator=(const OnceU64& o) {
    if (this != &o) copy_from(o);
    return *this;
  }

  std::optional<uint64_t> get() const {
    if (state_.load(std::memory_order_acquire) != kReady) return std::nullopt;
    return value_;
  }

  template <class F>
  uint64_t get_or_init(F&& compute) {
    uint8_t s = state_.load(std::memory_order_acquire);
    if (s == kReady) return value_;
    uint8_t expected = kEmpty;
    if (state_.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) {
      value_ = compute();
      state_.store(kReady, std::memory_order_release);
      return value_;
    }
    while (state_.load(std::memory_order_acquire) != kReady) std::this_thread::yield();
    return value_;
  }

 private:
  static constexpr uint8_t kEmpty = 0, kBusy = 1, kReady = 2;

  void copy_from(const OnceU64& o) {
    auto v = o.get();
    value_ = v.value_or(0);
    state_.store(v ? kReady : kEmpty, std::memory_order_release);
  }

  std::atomic<uint8_t> state_{kEmpty};
  uint64_t value_ = 0;
};

}  // namespace velmor::vm
