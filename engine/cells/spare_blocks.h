// SpareBlocks: per-thread lists of freed memory blocks of one size, handed to the next
// allocation of that size on the thread instead of going back to the heap. Objects made and
// dropped at a high rate (a closure's cell, its scope and its small tables) take and give back
// a block with a few loads and stores.
//
// A list is a plain thread-local array (no construction guard on the hot path); an owner made
// on the first keep frees what is left when the thread ends. A block freed on another thread
// joins that thread's list. Under AddressSanitizer nothing is kept, so that a block used after
// its owner went is still reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

namespace velmor {

#if defined(__SANITIZE_ADDRESS__)
inline constexpr uint32_t kSpareBlocksPerSize = 0;
#else
inline constexpr uint32_t kSpareBlocksPerSize = 64;
#endif

template <std::size_t kBytes>
class SpareBlocks {
 public:
  // A kept block of kBytes, or null.
  static void* take() {
    List& list = list_;
    return list.count > 0 ? list.blocks[--list.count] : nullptr;
  }
  // Keeps the block (of kBytes); false when the list is full or the thread is ending.
  static bool keep(void* block) {
    List& list = list_;
    if (list.count >= kSpareBlocksPerSize || list.closed) return false;
    if (!list.owned) {
      list.owned = true;
      owner_.attach();
    }
    list.blocks[list.count++] = block;
    return true;
  }
  // A block of kBytes: a kept one, else a new one from the heap.
  static void* allocate() {
    if (void* block = take()) return block;
    return ::operator new(kBytes);
  }
  // Gives back a block of kBytes: kept for the thread, else returned to the heap.
  static void deallocate(void* block) noexcept {
    if (!keep(block)) ::operator delete(block);
  }

 private:
  struct List {
    void* blocks[kSpareBlocksPerSize > 0 ? kSpareBlocksPerSize : 1];
    uint32_t count;
    bool owned;
    bool closed;
  };
  struct Owner {
    ~Owner() {
      List& list = list_;
      list.closed = true;
      while (list.count > 0) ::operator delete(list.blocks[--list.count]);
    }
    void attach() {}
  };
  static inline thread_local List list_{};
  static inline thread_local Owner owner_;
};

}  // namespace velmor
