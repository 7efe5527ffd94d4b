// The thread-owned block pool behind the IR's payloads (see node_pool.h). A block is preceded by
// a pointer to its chunk, so freeing it finds the chunk's header in one load (chunks aligned on
// their size would find it by a mask, but the general allocator spends up to a chunk's size on
// the alignment of each, which the peak memory of a compile shows). A chunk belongs to one heap;
// only the thread of that heap touches the chunk's free list and counts, without a lock. Every
// other road (a block freed on another thread, the heap of an ending thread, a thread that
// allocates after its heap has gone) takes the one lock of this file, which nothing on the
// common road does.
#include "core/ir/node_pool.h"

#if VELMOR_NODE_POOL

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include <pthread.h>

namespace velmor::ir::node_pool {
namespace {

constexpr std::size_t kChunkSize = 64 * 1024;
constexpr std::size_t kGrain = 8;
constexpr std::size_t kClasses = kMaxPooledSize / kGrain;

struct Heap;

struct FreeBlock {
  FreeBlock* next;
};

// The header at the start of every chunk; its blocks follow.
struct Chunk {
  std::atomic<Heap*> heap;
  Chunk* prev = nullptr;  // in the heap's list of chunks with a free block, other than `current`
  Chunk* next = nullptr;
  Chunk* all_prev = nullptr;  // in the heap's list of every chunk it owns
  Chunk* all_next = nullptr;
  FreeBlock* free = nullptr;
  char* bump = nullptr;  // blocks past it were never handed out
  std::uint32_t block_size = 0;
  std::uint32_t size_class = 0;
  std::uint32_t used = 0;
  bool listed = false;
};
constexpr std::size_t kHeaderSize = (sizeof(Chunk) + 63) & ~std::size_t{63};

// What precedes every block: its chunk.
constexpr std::size_t kBlockHeader = sizeof(Chunk*);

Chunk* chunk_of(void* block) noexcept {
  Chunk* chunk;
  std::memcpy(&chunk, static_cast<char*>(block) - kBlockHeader, sizeof chunk);
  return chunk;
}

char* chunk_end(Chunk* chunk) noexcept { return reinterpret_cast<char*>(chunk) + kChunkSize; }

std::atomic<std::size_t> g_chunks{0};

struct SizeClass {
  Chunk* current = nullptr;
  Chunk* partial = nullptr;
};

struct Heap {
  SizeClass classes[kClasses] = {};
  Chunk* chunks = nullptr;
  // Blocks of this heap freed by other threads; guarded by the pool lock.
  FreeBlock* remote = nullptr;
  std::atomic<bool> remote_pending{false};

  void* take(Chunk* chunk) noexcept {
    if (FreeBlock* block = chunk->free) {
      chunk->free = block->next;
      ++chunk->used;
      return block;
    }
    if (chunk->bump + chunk->block_size <= chunk_end(chunk)) {
      char* slot = chunk->bump;
      std::memcpy(slot, &chunk, sizeof chunk);
      chunk->bump += chunk->block_size;
      ++chunk->used;
      return slot + kBlockHeader;
    }
    return nullptr;
  }

  void* allocate(std::size_t size_class) {
    if (Chunk* chunk = classes[size_class].current) {
      if (void* block = take(chunk)) return block;
    }
    return allocate_slow(size_class);
  }

  // This and the other roads off the common one (settle, allocate_without_heap,
  // deallocate_foreign) are kept out of line, so that the common road saves no registers for
  // them: lowering 440.8 -> 433.4 M machine instructions on the straight-line program of 1 MB.
  [[gnu::noinline]] void* allocate_slow(std::size_t size_class) {
    if (remote_pending.load(std::memory_order_relaxed)) {
      collect_remote();
      if (Chunk* chunk = classes[size_class].current) {
        if (void* block = take(chunk)) return block;
      }
    }
    SizeClass& cls = classes[size_class];
    Chunk* chunk = cls.partial;
    if (chunk != nullptr) {
      unlist(chunk);
    } else {
      chunk = new_chunk(size_class);
    }
    // The spent chunk is neither current nor listed: its first free block lists it again.
    cls.current = chunk;
    return take(chunk);
  }

  Chunk* new_chunk(std::size_t size_class) {
    void* memory = std::malloc(kChunkSize);
    if (memory == nullptr) throw std::bad_alloc();
    auto* chunk = ::new (memory) Chunk{};
    chunk->heap.store(this, std::memory_order_relaxed);
    chunk->block_size = static_cast<std::uint32_t>((size_class + 1) * kGrain + kBlockHeader);
    chunk->size_class = static_cast<std::uint32_t>(size_class);
    chunk->bump = reinterpret_cast<char*>(chunk) + kHeaderSize;
    adopt(chunk);
    g_chunks.fetch_add(1, std::memory_order_relaxed);
    return chunk;
  }

  void adopt(Chunk* chunk) noexcept {
    chunk->all_prev = nullptr;
    chunk->all_next = chunks;
    if (chunks != nullptr) chunks->all_prev = chunk;
    chunks = chunk;
  }

  void disown(Chunk* chunk) noexcept {
    if (chunk->all_prev != nullptr) {
      chunk->all_prev->all_next = chunk->all_next;
    } else {
      chunks = chunk->all_next;
    }
    if (chunk->all_next != nullptr) chunk->all_next->all_prev = chunk->all_prev;
  }

  void list(Chunk* chunk) noexcept {
    Chunk*& head = classes[chunk->size_class].partial;
    chunk->prev = nullptr;
    chunk->next = head;
    if (head != nullptr) head->prev = chunk;
    head = chunk;
    chunk->listed = true;
  }

  void unlist(Chunk* chunk) noexcept {
    if (chunk->prev != nullptr) {
      chunk->prev->next = chunk->next;
    } else {
      classes[chunk->size_class].partial = chunk->next;
    }
    if (chunk->next != nullptr) chunk->next->prev = chunk->prev;
    chunk->listed = false;
  }

  void release(Chunk* chunk) noexcept {
    if (chunk->listed) unlist(chunk);
    disown(chunk);
    chunk->~Chunk();
    std::free(chunk);
    g_chunks.fetch_sub(1, std::memory_order_relaxed);
  }

  void free_local(Chunk* chunk, void* memory) noexcept {
    auto* block = static_cast<FreeBlock*>(memory);
    block->next = chunk->free;
    chunk->free = block;
    --chunk->used;
    if (chunk != classes[chunk->size_class].current && (chunk->used == 0 || !chunk->listed)) settle(chunk);
  }

  // A chunk other than the current one that has just become empty goes back, and one that has
  // just had its first block freed is listed for allocation.
  [[gnu::noinline]] void settle(Chunk* chunk) noexcept {
    if (chunk->used == 0) {
      release(chunk);
    } else {
      list(chunk);
    }
  }

  void collect_remote() noexcept;
  // Hands every chunk still in use to the shared heap and returns the others (the heap's thread
  // is ending). Runs under the pool lock.
  void retire() noexcept;
};

// Guards the shared heap and every heap's `remote` list. Both are constant-initialised and never
// destroyed, so blocks freed while the process shuts down still find them.
constinit std::mutex g_lock;
constinit Heap g_shared;
static_assert(std::is_trivially_destructible_v<std::mutex> && std::is_trivially_destructible_v<Heap>);

void Heap::collect_remote() noexcept {
  FreeBlock* blocks;
  {
    std::lock_guard<std::mutex> hold(g_lock);
    blocks = remote;
    remote = nullptr;
    remote_pending.store(false, std::memory_order_relaxed);
  }
  while (blocks != nullptr) {
    FreeBlock* next = blocks->next;
    free_local(chunk_of(blocks), blocks);
    blocks = next;
  }
}

void Heap::retire() noexcept {
  for (FreeBlock* block = remote; block != nullptr;) {
    FreeBlock* next = block->next;
    free_local(chunk_of(block), block);
    block = next;
  }
  remote = nullptr;
  for (SizeClass& cls : classes) cls.current = nullptr;
  while (Chunk* chunk = chunks) {
    disown(chunk);
    if (chunk->listed) unlist(chunk);
    if (chunk->used == 0) {
      chunk->~Chunk();
      std::free(chunk);
      g_chunks.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    chunk->heap.store(&g_shared, std::memory_order_relaxed);
    g_shared.adopt(chunk);
    if (chunk->free != nullptr || chunk->bump + chunk->block_size <= chunk_end(chunk)) g_shared.list(chunk);
  }
}

// The heap of this thread: null before its first allocation and after the thread's end began.
constinit thread_local Heap* t_heap = nullptr;
constinit thread_local bool t_ended = false;

// A fork while another thread holds the pool lock would leave the child's copy held for ever:
// the lock is taken across every fork of the process, as the general allocator does with its own.
void hold_lock_across_fork() noexcept {
  static const bool registered = [] {
    ::pthread_atfork([] { g_lock.lock(); }, [] { g_lock.unlock(); }, [] { g_lock.unlock(); });
    return true;
  }();
  (void)registered;
}

struct ThreadHeap {
  Heap heap;
  ThreadHeap() noexcept {
    hold_lock_across_fork();
    t_heap = &heap;
  }
  ~ThreadHeap() {
    std::lock_guard<std::mutex> hold(g_lock);
    t_heap = nullptr;
    t_ended = true;
    heap.retire();
  }
  ThreadHeap(const ThreadHeap&) = delete;
  ThreadHeap& operator=(const ThreadHeap&) = delete;
};

Heap* thread_heap() {
  if (t_ended) return nullptr;
  thread_local ThreadHeap owner;
  return &owner.heap;
}

constexpr std::size_t class_of(std::size_t size) noexcept { return size == 0 ? 0 : (size - 1) / kGrain; }

// Before the thread's first block and after its heap is gone.
[[gnu::noinline]] void* allocate_without_heap(std::size_t size_class) {
  if (Heap* heap = thread_heap()) return heap->allocate(size_class);
  std::lock_guard<std::mutex> hold(g_lock);
  return g_shared.allocate(size_class);
}

// A block of a chunk that belongs to another heap than this thread's.
[[gnu::noinline]] void deallocate_foreign(Chunk* chunk, void* block) noexcept {
  std::lock_guard<std::mutex> hold(g_lock);
  // Read again under the lock: the owner may have handed the chunk to the shared heap meanwhile.
  Heap* owner = chunk->heap.load(std::memory_order_relaxed);
  if (owner == &g_shared) {
    g_shared.free_local(chunk, block);
    return;
  }
  auto* freed = static_cast<FreeBlock*>(block);
  freed->next = owner->remote;
  owner->remote = freed;
  owner->remote_pending.store(true, std::memory_order_relaxed);
}

}  // namespace

void* allocate_pooled(std::size_t size) {
  if (Heap* heap = t_heap) return heap->allocate(class_of(size));
  return allocate_without_heap(class_of(size));
}

void deallocate_pooled(void* block, std::size_t) noexcept {
  if (block == nullptr) return;
  Chunk* chunk = chunk_of(block);
  if (chunk->heap.load(std::memory_order_relaxed) == t_heap) {
    t_heap->free_local(chunk, block);
    return;
  }
  deallocate_foreign(chunk, block);
}

std::size_t pool_chunk_count() noexcept { return g_chunks.load(std::memory_order_relaxed); }

}  // namespace velmor::ir::node_pool

#else

namespace velmor::ir::node_pool {
std::size_t pool_chunk_count() noexcept { return 0; }
}  // namespace velmor::ir::node_pool

#endif
