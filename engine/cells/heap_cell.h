// Reference-counted heap cells: two atomic signed counters (strong, then weak), both 1 at
// creation, directly followed by the payload. Value words hold the payload address, so the
// layout is fixed by hand here rather than borrowed from std::shared_ptr. All strong references
// together hold one weak reference: the payload dies with the last strong reference, the memory
// with the last weak one.
//
// Raw counter traffic lives in this file and in the value words' clone/drop paths only; other
// code holds cells through CellRef / WeakCellRef.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <utility>

#include <sys/single_threaded.h>

#include "engine/cells/spare_blocks.h"

namespace velmor {

struct CellHeader {
  std::atomic<int64_t> strong{1};
  std::atomic<int64_t> weak{1};
};
static_assert(sizeof(CellHeader) == 16);

namespace cell_detail {

template <class T>
struct Block {
  CellHeader header;
  T payload;
};

[[noreturn]] inline void overflow() { std::abort(); }

// A payload type that declares `static constexpr bool kSpareCells = true` has its cells' memory
// kept per thread for the next cell of the type (spare_blocks.h) instead of going back to the
// heap: for cells made and dropped at a high rate.
template <class T>
concept KeepsSpareCells = requires { requires T::kSpareCells; };

template <class T>
inline void free_block(Block<T>* block) noexcept {
  if constexpr (KeepsSpareCells<T>) SpareBlocks<sizeof(Block<T>)>::deallocate(block);
  else ::operator delete(static_cast<void*>(block));
}

// While the process has one thread (glibc's flag, which libstdc++'s shared_ptr reads the same
// way), nothing else can touch a count: it changes with a plain load and store, not a locked
// instruction. The flag turns false before a second thread starts, and never back.
inline bool single_threaded() { return __libc_single_threaded != 0; }

inline void increment(std::atomic<int64_t>& counter) {
  int64_t before = 0;
  if (single_threaded()) {
    before = counter.load(std::memory_order_relaxed);
    counter.store(before + 1, std::memory_order_relaxed);
  } else {
    before = counter.fetch_add(1, std::memory_order_relaxed);
  }
  if (before < 0) overflow();
}

// The strong count after one reference less.
inline int64_t decrement_strong(std::atomic<int64_t>& counter) {
  if (single_threaded()) {
    const int64_t after = counter.load(std::memory_order_relaxed) - 1;
    counter.store(after, std::memory_order_relaxed);
    return after;
  }
  return counter.fetch_sub(1, std::memory_order_release) - 1;
}

}  // namespace cell_detail

template <class T>
inline CellHeader* cell_header(const T* payload) {
  // Payloads may hold library maps that are not standard-layout; GCC still lays out the
  // aggregate in member order, which is all this check relies on.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
  static_assert(offsetof(cell_detail::Block<T>, payload) == sizeof(CellHeader),
                "the payload must follow the header directly");
#pragma GCC diagnostic pop
  return reinterpret_cast<CellHeader*>(
      reinterpret_cast<char*>(const_cast<T*>(payload)) - sizeof(CellHeader));
}

// A new cell with strong = weak = 1; the caller owns the one strong reference.
template <class T, class... Args>
inline T* new_cell(Args&&... args) {
  if constexpr (!cell_detail::KeepsSpareCells<T>) {
    return &(new cell_detail::Block<T>{CellHeader{}, T(std::forward<Args>(args)...)})->payload;
  } else if constexpr (noexcept(T(std::forward<Args>(args)...))) {
    static_assert(alignof(cell_detail::Block<T>) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* memory = SpareBlocks<sizeof(cell_detail::Block<T>)>::allocate();
    return &(new (memory) cell_detail::Block<T>{CellHeader{}, T(std::forward<Args>(args)...)})->payload;
  } else {
    static_assert(alignof(cell_detail::Block<T>) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);
    void* memory = SpareBlocks<sizeof(cell_detail::Block<T>)>::allocate();
    try {
      return &(new (memory) cell_detail::Block<T>{CellHeader{}, T(std::forward<Args>(args)...)})->payload;
    } catch (...) {
      cell_detail::free_block(static_cast<cell_detail::Block<T>*>(memory));
      throw;
    }
  }
}

template <class T>
inline void retain_cell(const T* payload) {
  cell_detail::increment(cell_header(payload)->strong);
}

template <class T>
inline void retain_weak_cell(const T* payload) {
  cell_detail::increment(cell_header(payload)->weak);
}

template <class T>
inline void release_weak_cell(T* payload) {
  CellHeader* h = cell_header(payload);
  // A count of 1 is this reference alone: no strong reference is left to make another, so the
  // block goes without a locked decrement (the acquire load orders the other holders' releases
  // before it, as the fence below does).
  if (h->weak.load(std::memory_order_acquire) == 1) {
    cell_detail::free_block(reinterpret_cast<cell_detail::Block<T>*>(h));
    return;
  }
  if (h->weak.fetch_sub(1, std::memory_order_release) == 1) {
    std::atomic_thread_fence(std::memory_order_acquire);
    // The payload is already destroyed; free the raw block without running its destructor again.
    cell_detail::free_block(reinterpret_cast<cell_detail::Block<T>*>(h));
  }
}

template <class T>
inline void release_cell(T* payload) {
  CellHeader* h = cell_header(payload);
  if (cell_detail::decrement_strong(h->strong) == 0) {
    std::atomic_thread_fence(std::memory_order_acquire);
    payload->~T();
    release_weak_cell(payload);
  }
}

// Weak to strong: succeeds only while some strong reference is alive.
template <class T>
inline bool upgrade_cell(const T* payload) {
  std::atomic<int64_t>& strong = cell_header(payload)->strong;
  int64_t n = strong.load(std::memory_order_relaxed);
  if (cell_detail::single_threaded()) {
    if (n > 0) {
      strong.store(n + 1, std::memory_order_relaxed);
      return true;
    }
  } else {
    while (n > 0) {
      if (strong.compare_exchange_weak(n, n + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return true;
    }
  }
  if (n < 0) cell_detail::overflow();
  return false;
}

template <class T>
inline int64_t cell_strong_count(const T* payload) {
  return cell_header(payload)->strong.load(std::memory_order_acquire);
}
template <class T>
inline int64_t cell_weak_count(const T* payload) {
  return cell_header(payload)->weak.load(std::memory_order_acquire);
}

// Owner of one strong reference.
template <class T>
class CellRef {
 public:
  CellRef() = default;
  static CellRef adopt(T* payload) { return CellRef(payload); }
  static CellRef share(T* payload) {
    if (payload) retain_cell(payload);
    return CellRef(payload);
  }
  template <class... Args>
  static CellRef make(Args&&... args) { return CellRef(new_cell<T>(std::forward<Args>(args)...)); }

  CellRef(const CellRef& o) : p_(o.p_) { if (p_) retain_cell(p_); }
  CellRef(CellRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  CellRef& operator=(CellRef o) noexcept { std::swap(p_, o.p_); return *this; }
  ~CellRef() { if (p_) release_cell(p_); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Hands the reference to the caller (for example into a value word).
  T* release() { return std::exchange(p_, nullptr); }

 private:
  explicit CellRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

// Owner of one weak reference.
template <class T>
class WeakCellRef {
 public:
  WeakCellRef() = default;
  static WeakCellRef adopt(T* payload) { return WeakCellRef(payload); }
  static WeakCellRef from(T* payload) {
    if (payload) retain_weak_cell(payload);
    return WeakCellRef(payload);
  }
  WeakCellRef(const WeakCellRef& o) : p_(o.p_) { if (p_) retain_weak_cell(p_); }
  WeakCellRef(WeakCellRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  WeakCellRef& operator=(WeakCellRef o) noexcept { std::swap(p_, o.p_); return *this; }
  ~WeakCellRef() { if (p_) release_weak_cell(p_); }

  // A strong reference when the payload is still alive, else empty.
  CellRef<T> lock() const { return p_ && upgrade_cell(p_) ? CellRef<T>::adopt(p_) : CellRef<T>(); }
  T* peek() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  explicit WeakCellRef(T* p) : p_(p) {}
  T* p_ = nullptr;
};

}  // namespace velmor
