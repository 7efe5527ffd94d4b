// Blocks for the IR's boxed payloads. A program is made of a few node shapes, each a few dozen
// bytes, made by the tens of thousands and dropped together; the general allocator spends more
// on each of them than the transforms spend building it. So each thread keeps free lists of
// blocks by size class, carved from chunks it takes from the system: making a payload is a pop
// (or a bump), dropping one a push.
//
// Ownership does not change: a block is freed through the same delete as before, on any thread.
// A block freed by a thread other than the one that made it is handed back to its maker (under
// a lock, off the common road); a chunk goes back to the system as soon as its last block is
// free. Chunks of a thread that has ended pass to a shared heap guarded by the same lock.
//
// Under AddressSanitizer (or built with -DVELMOR_NODE_POOL=OFF) every block is its own
// allocation, so that use after free and leaks stay visible to the tools.
#pragma once

#include <cstddef>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define VELMOR_NODE_POOL_DEFAULT 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VELMOR_NODE_POOL_DEFAULT 0
#endif
#endif
#ifndef VELMOR_NODE_POOL_DEFAULT
#define VELMOR_NODE_POOL_DEFAULT 1
#endif
#ifndef VELMOR_NODE_POOL
#define VELMOR_NODE_POOL VELMOR_NODE_POOL_DEFAULT
#endif

namespace velmor::ir::node_pool {

// The largest block served from the pool; larger requests go to the general allocator.
inline constexpr std::size_t kMaxPooledSize = 512;

#if VELMOR_NODE_POOL
void* allocate_pooled(std::size_t size);
void deallocate_pooled(void* block, std::size_t size) noexcept;

inline void* allocate(std::size_t size) {
  return size <= kMaxPooledSize ? allocate_pooled(size) : ::operator new(size);
}
inline void deallocate(void* block, std::size_t size) noexcept {
  if (size <= kMaxPooledSize) {
    deallocate_pooled(block, size);
  } else {
    ::operator delete(block);
  }
}
#else
inline void* allocate(std::size_t size) { return ::operator new(size); }
inline void deallocate(void* block, std::size_t) noexcept { ::operator delete(block); }
#endif

// The chunks the pool holds from the system (every thread's and the shared heap's), for tests;
// 0 when the pool is off.
std::size_t pool_chunk_count() noexcept;

// An allocator for the IR's own vectors: buffers up to kMaxPooledSize come from the pool.
template <class T>
struct Allocator {
  using value_type = T;
  Allocator() noexcept = default;
  template <class U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(node_pool::allocate(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { node_pool::deallocate(p, n * sizeof(T)); }
  friend bool operator==(const Allocator&, const Allocator&) noexcept { return true; }
};

}  // namespace velmor::ir::node_pool

// Placed in a payload type's body: `new T` and the delete of a unique_ptr<T> come to the pool,
// with the object's size (a base class would cost the payloads their positional initialisers).
#define VELMOR_IR_POOLED_ALLOCATION                                                                 \
  static void* operator new(std::size_t size) { return ::velmor::ir::node_pool::allocate(size); } \
  static void operator delete(void* block, std::size_t size) noexcept {                           \
    ::velmor::ir::node_pool::deallocate(block, size);                                             \
  }
