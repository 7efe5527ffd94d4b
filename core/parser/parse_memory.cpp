#include "core/parser/parse_memory.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <sys/mman.h>

namespace velmor::parser {

namespace {

thread_local ParseMemoryGuard* t_current = nullptr;

// The ballast is mapped on its own rather than taken from malloc: a block malloc hands out may
// lie over freed heap pages that are still resident, so an untouched ballast there would push
// the tree and the IR onto fresh pages (at some source sizes the peak grew by the whole
// ballast). A mapping of its own is never resident and leaves malloc's heap and thresholds alone.
void* map_ballast(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

void unmap_ballast(void* p, std::size_t size) {
  if (p) ::munmap(p, size);
}

[[noreturn]] void out_of_memory(std::size_t size) {
  // Only reachable for an allocation outside any guard (a parser or tree made or freed on a
  // thread that is not parsing), or a request larger than the ballast.
  std::fprintf(stderr, "tree-sitter failed to allocate %zu bytes\n", size);
  std::abort();
}

}  // namespace

struct ParseMemoryAccess {
  // Frees the ballast and marks the guard failed; false when there was nothing left to free.
  static bool release(ParseMemoryGuard* guard) {
    if (!guard) return false;
    guard->failed_ = true;
    std::atomic_ref<std::size_t>(guard->cancel_).store(1, std::memory_order_relaxed);
    if (!guard->ballast_) return false;
    unmap_ballast(guard->ballast_, guard->ballast_size_);
    guard->ballast_ = nullptr;
    return true;
  }
};

namespace {

template <class Try>
void* allocate_or_release(std::size_t size, Try attempt) {
  for (;;) {
    if (void* p = attempt()) return p;
    if (size == 0) return nullptr;
    if (!ParseMemoryAccess::release(t_current)) out_of_memory(size);
  }
}

void* ts_malloc_guarded(std::size_t size) {
  return allocate_or_release(size, [&] { return std::malloc(size); });
}

void* ts_calloc_guarded(std::size_t count, std::size_t size) {
  return allocate_or_release(count * size, [&] { return std::calloc(count, size); });
}

void* ts_realloc_guarded(void* buffer, std::size_t size) {
  return allocate_or_release(size, [&] { return std::realloc(buffer, size); });
}

}  // namespace

void install_parse_allocator() {
  static std::once_flag once;
  std::call_once(once, [] { ts_set_allocator(ts_malloc_guarded, ts_calloc_guarded, ts_realloc_guarded, std::free); });
}

std::size_t parse_ballast_size(std::size_t source_size) {
  // Tree-sitter's largest arrays hold one pointer-sized entry per token or node at most, and a
  // node or token starts at a distinct byte but for a bounded number of zero-width ones.
  constexpr std::size_t kMinimum = std::size_t{16} << 20;
  constexpr std::size_t kPerSourceByte = 32;
  const std::size_t wanted = source_size > (SIZE_MAX - kMinimum) / kPerSourceByte
                                 ? SIZE_MAX
                                 : kMinimum + source_size * kPerSourceByte;
  return wanted;
}

ParseMemoryGuard::ParseMemoryGuard(TSParser* parser, std::size_t source_size)
    : parser_(parser), outer_(t_current) {
  install_parse_allocator();
  ballast_size_ = parse_ballast_size(source_size);
  // Reserved, not touched: the block costs address space, not resident memory.
  ballast_ = map_ballast(ballast_size_);
  if (!ballast_) throw std::bad_alloc();
  if (parser_) {
    outer_cancel_ = ts_parser_cancellation_flag(parser_);
    ts_parser_set_cancellation_flag(parser_, &cancel_);
  }
  t_current = this;
}

ParseMemoryGuard::~ParseMemoryGuard() {
  t_current = outer_;
  if (parser_) ts_parser_set_cancellation_flag(parser_, outer_cancel_);
  unmap_ballast(ballast_, ballast_size_);
}

void ParseMemoryGuard::check() const {
  if (!failed_) return;
  // A cancelled parse stays outstanding in the parser until it is reset.
  if (parser_) ts_parser_reset(parser_);
  throw std::bad_alloc();
}

}  // namespace velmor::parser
