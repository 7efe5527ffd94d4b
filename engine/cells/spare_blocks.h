// SpareBlocks: per-thread lists of freed memory blocks of one size, handed to the next
// allocation of that size on the thread instead of going back to the heap. Objects made and
// dropped at a high rate (a closure's cell, its scope and its small tables) take and give back
// a block with a few loads and stores.
//
// A list is a plain thread-local array (no construction guard on the hot path); an owner made
// on the first keep frees what is left when the thread ends. A block freed on another thread
// joins that thread's list. While the process has one thread the blocks go to a list of the
// process instead (below). Under AddressSanitizer nothing is kept, so that a block used after
// its owner went is still reported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

#include <sys/single_threaded.h>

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
    List& list = single_threaded() ? process_list_ : list_;
    return list.count > 0 ? list.blocks[--list.count] : nullptr;
  }
  // Keeps the block (of kBytes); false when the list is full or the thread is ending.
  static bool keep(void* block) {
    if (single_threaded()) {
      static_cast<void>(&process_owner_);  // made with the library, so that its end frees the list
      return put(process_list_, block);
    }
    List& list = list_;
    if (!list.owned) {
      if (list.closed) return false;
      list.owned = true;
      owner_.attach();
    }
    return put(list, block);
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
  // Frees what a list holds when its thread, or for the process list the library, ends.
  static void close(List& list) {
    list.closed = true;
    while (list.count > 0) ::operator delete(list.blocks[--list.count]);
  }
  struct Owner {
    ~Owner() { close(list_); }
    void attach() {}
  };
  struct ProcessOwner {
    ~ProcessOwner() { close(process_list_); }
  };
  // While the process has one thread (glibc's flag, which the cell counts read the same way),
  // blocks go to a list of the process, a plain variable: a thread-local of a shared library is
  // reached through a call of __tls_get_addr, which cost about 66 machine instructions per step
  // of an integer loop past 2^46 (three calls per cell). The flag turns false before a second
  // thread starts and never back, so that list is only ever touched by the first thread, and
  // what it holds then stays there (at most kSpareBlocksPerSize blocks) until the library ends.
  static bool single_threaded() { return __libc_single_threaded != 0; }
  static bool put(List& list, void* block) {
    if (list.count >= kSpareBlocksPerSize || list.closed) return false;
    list.blocks[list.count++] = block;
    return true;
  }
  static inline thread_local List list_{};
  static inline thread_local Owner owner_;
  static inline List process_list_{};
  static inline ProcessOwner process_owner_;
};

}  // namespace velmor
