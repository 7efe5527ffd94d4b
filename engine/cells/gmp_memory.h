// GMP's memory functions, replaced so that an allocation GMP cannot get is reported to the
// operation that asked for it instead of ending the process (GMP's own functions abort). The
// blocks are the C library's (malloc, realloc, free), as with GMP's defaults, so blocks taken
// before the switch and strings from mpz_get_str are given back the same way.
//
// `gmp_attempt` runs GMP calls that write into the mpz values it is given. When an allocation
// fails inside, every block GMP took there and still holds (temporaries included) is given
// back, each output is left a fresh zero, and the attempt reports false: no half-made number
// stays anywhere. A failure outside every attempt throws GmpOutOfMemory (a std::bad_alloc),
// which the VM's run and the module boundary turn into MemoryError like any other.
#pragma once

#include <gmp.h>

#include <cassert>
#include <cstddef>
#include <initializer_list>
#include <new>

namespace velmor {

class GmpOutOfMemory : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "GMP: out of memory"; }
};

// Makes GMP use the functions of this file; idempotent and thread-safe.
void install_gmp_memory_functions();

namespace gmp_detail {

// The blocks GMP took on this thread since the attempt began and still holds.
class Attempt {
 public:
  Attempt();
  ~Attempt();
  Attempt(const Attempt&) = delete;
  Attempt& operator=(const Attempt&) = delete;

  // After a failure: gives back what GMP still holds and leaves each output a fresh zero.
  void undo(std::initializer_list<mpz_ptr> outputs) noexcept;

  // Called by the memory functions.
  void make_room();  // room for one more block; throws GmpOutOfMemory
  void record(void* block) noexcept;
  void moved(void* from, void* to) noexcept;
  void forget(void* block) noexcept;

 private:
  static constexpr std::size_t kInline = 32;
  void* inline_[kInline];
  void** blocks_ = inline_;
  std::size_t count_ = 0;
  std::size_t capacity_ = kInline;
  Attempt* outer_;
};

}  // namespace gmp_detail

// Runs `body`, whose GMP calls write only into `outputs` (and into temporaries it clears
// itself), and reports whether it finished: false when GMP ran out of memory. The outputs are
// fresh zeros when the attempt begins (mpz_init, nothing stored yet); the body makes GMP calls
// only (nothing that makes values or runs another attempt).
template <class Body>
[[nodiscard]] bool gmp_attempt(std::initializer_list<mpz_ptr> outputs, Body&& body) {
  for ([[maybe_unused]] mpz_ptr out : outputs) assert(out->_mp_alloc == 0);
  gmp_detail::Attempt attempt;
  try {
    body();
    return true;
  } catch (const GmpOutOfMemory&) {
    attempt.undo(outputs);
    return false;
  }
}

// mpz_set_str into `out`, a fresh zero: its result (0, or -1 for a string that is no number).
// Out of memory, nothing GMP took is held, `out` is a fresh zero again, and GmpOutOfMemory is
// thrown, as any allocation failure of the caller would be.
int gmp_set_str(mpz_ptr out, const char* digits, int base);

}  // namespace velmor
