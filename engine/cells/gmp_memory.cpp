// The memory functions GMP calls, and the record of what an attempt's GMP calls hold. A C++
// exception leaves GMP through its frames (the library carries unwind tables). GMP may have
// changed a number's header before the allocation that failed (mpz_mul sets the new size
// first), so an output is never read after a failure: every block the attempt took, the
// outputs' and the temporaries', is in the record and goes back from there, and the outputs,
// fresh when the attempt began, are made fresh again. Nothing here may allocate with `new`:
// room in the record is made before the block it will name is taken.
#include "engine/cells/gmp_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace velmor {
namespace gmp_detail {
namespace {

thread_local Attempt* t_attempt = nullptr;

void* allocate(std::size_t size) {
  Attempt* attempt = t_attempt;
  if (attempt) attempt->make_room();
  void* block = std::malloc(size);
  if (!block) throw GmpOutOfMemory();
  if (attempt) attempt->record(block);
  return block;
}

void* reallocate(void* block, std::size_t /*old_size*/, std::size_t new_size) {
  Attempt* attempt = t_attempt;
  if (attempt) attempt->make_room();
  void* moved = std::realloc(block, new_size);
  if (!moved) throw GmpOutOfMemory();  // `block` is still the number's
  if (attempt) attempt->moved(block, moved);
  return moved;
}

void release(void* block, std::size_t /*size*/) {
  if (Attempt* attempt = t_attempt) attempt->forget(block);
  std::free(block);
}

}  // namespace

Attempt::Attempt() : outer_(t_attempt) {
  install_gmp_memory_functions();
  t_attempt = this;
}

Attempt::~Attempt() {
  t_attempt = outer_;
  if (blocks_ != inline_) std::free(blocks_);
}

void Attempt::make_room() {
  if (count_ < capacity_) return;
  const std::size_t grown = capacity_ * 2;
  void* more = std::malloc(grown * sizeof(void*));
  if (!more) throw GmpOutOfMemory();
  std::memcpy(more, blocks_, count_ * sizeof(void*));
  if (blocks_ != inline_) std::free(blocks_);
  blocks_ = static_cast<void**>(more);
  capacity_ = grown;
}

void Attempt::record(void* block) noexcept { blocks_[count_++] = block; }

void Attempt::moved(void* from, void* to) noexcept {
  for (std::size_t i = count_; i-- > 0;) {
    if (blocks_[i] == from) {
      blocks_[i] = to;
      return;
    }
  }
  record(to);
}

void Attempt::forget(void* block) noexcept {
  // Temporaries go back in the order they came, so the block is almost always the last.
  for (std::size_t i = count_; i-- > 0;) {
    if (blocks_[i] == block) {
      blocks_[i] = blocks_[--count_];
      return;
    }
  }
}

void Attempt::undo(std::initializer_list<mpz_ptr> outputs) noexcept {
  t_attempt = outer_;  // what is freed below is no longer this attempt's
  for (std::size_t i = 0; i < count_; ++i) std::free(blocks_[i]);
  count_ = 0;
  for (mpz_ptr out : outputs) mpz_init(out);  // allocates nothing
}

}  // namespace gmp_detail

int gmp_set_str(mpz_ptr out, const char* digits, int base) {
  int result = 0;
  if (!gmp_attempt({out}, [&] { result = mpz_set_str(out, digits, base); })) throw GmpOutOfMemory();
  return result;
}

void install_gmp_memory_functions() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    mp_set_memory_functions(&gmp_detail::allocate, &gmp_detail::reallocate, &gmp_detail::release);
  });
}

}  // namespace velmor
