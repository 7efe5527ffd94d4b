// Atomically counted shared ownership with both counts visible. Code objects are shared by VMs,
// Python wrappers and other threads, and a holder may change one only while it is the single
// holder with no weak references around (`get_mut`); std::shared_ptr cannot tell the weak
// count, hence this type.
//
// Counting follows the cell convention of the engine: the counts live in front of the value in
// one allocation; all strong references together hold one weak reference; the value dies with
// the last strong reference, the memory with the last weak one.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <thread>
#include <utility>

namespace velmor::vm {

namespace arc_detail {

// While `get_mut` checks uniqueness it parks the weak count at this value, so that no weak
// reference can be made from a strong one in the middle of the check.
inline constexpr uint64_t kWeakLocked = UINT64_MAX;
inline constexpr uint64_t kMaxCount = uint64_t{1} << 62;

template <class T>
struct ArcBlock {
  std::atomic<uint64_t> strong{1};
  std::atomic<uint64_t> weak{1};
  T value;

  template <class... Args>
  explicit ArcBlock(Args&&... args) : value(std::forward<Args>(args)...) {}
};

[[noreturn]] inline void count_overflow() { std::abort(); }

}  // namespace arc_detail

template <class T>
class WeakArc;

template <class T>
class Arc {
 public:
  Arc() = default;
  Arc(const Arc& o) : b_(o.b_) {
    if (b_ && b_->strong.fetch_add(1, std::memory_order_relaxed) >= arc_detail::kMaxCount)
      arc_detail::count_overflow();
  }
  Arc(Arc&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  Arc& operator=(Arc o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~Arc() { reset(); }

  template <class... Args>
  static Arc make(Args&&... args) {
    return Arc(new arc_detail::ArcBlock<T>(std::forward<Args>(args)...));
  }

  void reset() {
    auto* b = std::exchange(b_, nullptr);
    if (b && b->strong.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      b->value.~T();
      release_weak(b);
    }
  }

  T* get() const { return b_ ? &b_->value : nullptr; }
  T& operator*() const { return b_->value; }
  T* operator->() const { return &b_->value; }
  explicit operator bool() const { return b_ != nullptr; }
  friend bool operator==(const Arc& a, const Arc& b) { return a.b_ == b.b_; }

  uint64_t strong_count() const { return b_ ? b_->strong.load(std::memory_order_acquire) : 0; }
  // Weak references only: the one weak reference the strong ones share is not counted.
  uint64_t weak_count() const {
    if (!b_) return 0;
    uint64_t w = b_->weak.load(std::memory_order_acquire);
    if (w == arc_detail::kWeakLocked) return 0;
    return w - 1;
  }

  // The value for changing, when this is the only strong reference and no weak one exists.
  T* get_mut() {
    if (!b_) return nullptr;
    uint64_t expected = 1;
    if (!b_->weak.compare_exchange_strong(expected, arc_detail::kWeakLocked, std::memory_order_acquire,
                                          std::memory_order_relaxed))
      return nullptr;
    bool unique = b_->strong.load(std::memory_order_acquire) == 1;
    b_->weak.store(1, std::memory_order_release);
    return unique ? &b_->value : nullptr;
  }

  WeakArc<T> downgrade() const;

 private:
  friend class WeakArc<T>;
  explicit Arc(arc_detail::ArcBlock<T>* b) : b_(b) {}

  static void release_weak(arc_detail::ArcBlock<T>* b) {
    if (b->weak.fetch_sub(1, std::memory_order_release) == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      // The value is already destroyed: free the storage without running its destructor again.
      ::operator delete(static_cast<void*>(b));
    }
  }

  arc_detail::ArcBlock<T>* b_ = nullptr;
};

template <class T, class... Args>
Arc<T> make_arc(Args&&... args) {
  return Arc<T>::make(std::forward<Args>(args)...);
}

template <class T>
class WeakArc {
 public:
  WeakArc() = default;
  WeakArc(const WeakArc& o) : b_(o.b_) {
    if (b_ && b_->weak.fetch_add(1, std::memory_order_relaxed) >= arc_detail::kMaxCount)
      arc_detail::count_overflow();
  }
  WeakArc(WeakArc&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
  WeakArc& operator=(WeakArc o) noexcept {
    std::swap(b_, o.b_);
    return *this;
  }
  ~WeakArc() {
    if (auto* b = std::exchange(b_, nullptr)) Arc<T>::release_weak(b);
  }

  // A strong reference while the value is alive, else an empty one.
  Arc<T> upgrade() const {
    if (!b_) return {};
    uint64_t n = b_->strong.load(std::memory_order_relaxed);
    while (n != 0) {
      if (n >= arc_detail::kMaxCount) arc_detail::count_overflow();
      if (b_->strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return Arc<T>(b_);
    }
    return {};
  }

 private:
  friend class Arc<T>;
  explicit WeakArc(arc_detail::ArcBlock<T>* b) : b_(b) {}
  arc_detail::ArcBlock<T>* b_ = nullptr;
};

template <class T>
WeakArc<T> Arc<T>::downgrade() const {
  if (!b_) return {};
  uint64_t w = b_->weak.load(std::memory_order_relaxed);
  for (;;) {
    if (w == arc_detail::kWeakLocked) {
      std::this_thread::yield();
      w = b_->weak.load(std::memory_order_relaxed);
      continue;
    }
    if (w >= arc_detail::kMaxCount) arc_detail::count_overflow();
    if (b_->weak.compare_exchange_weak(w, w + 1, std::memory_order_acquire, std::memory_order_relaxed))
      return WeakArc<T>(b_);
  }
}

}  // namespace velmor::vm
