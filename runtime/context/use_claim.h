// UseClaim: the in-use mark of a runtime object that Python can reach from several places at
// once. Each operation claims the object for its duration, shared when it only reads and
// exclusive when it changes it; a claim that conflicts with one in progress is refused at once,
// never waited for. Conflicts come from re-entrant calls (a finaliser run by a released value,
// Python code called back during the operation) or from a thread that got the interpreter lock
// while the operation let it go; waiting would deadlock the first kind.
#pragma once

#include <Python.h>

#include <atomic>
#include <cstdint>

namespace velmor::embedding {

class UseClaim {
 public:
  bool try_shared() {
    int32_t seen = state_.load(std::memory_order_relaxed);
    while (seen >= 0) {
      if (state_.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire)) return true;
    }
    return false;
  }
  void release_shared() { state_.fetch_sub(1, std::memory_order_release); }

  bool try_exclusive() {
    int32_t expected = 0;
    return state_.compare_exchange_strong(expected, kExclusive, std::memory_order_acquire);
  }
  void release_exclusive() { state_.store(0, std::memory_order_release); }

  bool exclusive() const { return state_.load(std::memory_order_acquire) == kExclusive; }
  bool in_use() const { return state_.load(std::memory_order_acquire) != 0; }

 private:
  static constexpr int32_t kExclusive = -1;
  std::atomic<int32_t> state_{0};
};

// Sets the RuntimeError of a refused claim, worded after the claim that holds the object.
void raise_claim_conflict(const UseClaim& holder);

// Scoped claims. Test the guard after making it: false means the claim was refused and the
// RuntimeError is already set.
class SharedUse {
 public:
  explicit SharedUse(UseClaim& claim) : claim_(claim), held_(claim.try_shared()) {
    if (!held_) raise_claim_conflict(claim);
  }
  SharedUse(const SharedUse&) = delete;
  SharedUse& operator=(const SharedUse&) = delete;
  ~SharedUse() {
    if (held_) claim_.release_shared();
  }
  explicit operator bool() const { return held_; }

 private:
  UseClaim& claim_;
  bool held_;
};

class ExclusiveUse {
 public:
  explicit ExclusiveUse(UseClaim& claim) : claim_(claim), held_(claim.try_exclusive()) {
    if (!held_) raise_claim_conflict(claim);
  }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;
  ~ExclusiveUse() {
    if (held_) claim_.release_exclusive();
  }
  explicit operator bool() const { return held_; }

 private:
  UseClaim& claim_;
  bool held_;
};

}  // namespace velmor::embedding
