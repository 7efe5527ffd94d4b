// The numeric heap cells shared by both value encodings: big integers on GMP and complex
// numbers. Creating and destroying one moves the matching live counter.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <utility>

#include "engine/cells/heap_cell.h"
#include "engine/cells/live_counters.h"

namespace velmor {

static_assert(sizeof(mp_limb_t) == 8, "a cell's own limbs hold 256 bits in four limbs");

// Owns one initialised mpz. Results are normalised by the callers (a value that fits a small
// integer never lives in a cell), except through box_bigint, which takes the number as it is.
//
// A number of magnitude below 2^256 made by the 128-bit and limb paths keeps its limbs in the
// cell itself (`own_limbs`), so that such a result costs neither a malloc nor a free: the cell
// block comes from the thread's spare list. Cells are never written after they are made, so
// GMP only ever reads those limbs; the destructor leaves them alone.
struct BigIntCell {
  // Made and dropped at a high rate by integer loops past the small range.
  static constexpr bool kSpareCells = true;
  static constexpr int kOwnLimbs = 4;
  mpz_t value;
  mp_limb_t own_limbs[kOwnLimbs];

  // Takes over an initialised mpz; the source is left as a fresh zero.
  explicit BigIntCell(mpz_t source) {
    *value = *source;
    mpz_init(source);
    live_bigint_count.fetch_add(1);
  }
  // ±magnitude in the cell's own limbs.
  BigIntCell(unsigned __int128 magnitude, bool negative) noexcept {
    own_limbs[0] = static_cast<mp_limb_t>(magnitude);
    own_limbs[1] = static_cast<mp_limb_t>(magnitude >> 64);
    const int size = own_limbs[1] != 0 ? 2 : (own_limbs[0] != 0 ? 1 : 0);
    value->_mp_alloc = kOwnLimbs;
    value->_mp_size = negative ? -size : size;
    value->_mp_d = own_limbs;
    live_bigint_count.fetch_add(1);
  }
  // ±the `size` limbs at `limbs` (1 <= size <= kOwnLimbs, the top one not zero) in the cell's
  // own limbs.
  BigIntCell(const mp_limb_t* limbs, int size, bool negative) noexcept {
    // Unrolled by size: a loop of at most four limbs becomes a call of memcpy, which costs more
    // than the copy (with the cell loads below: hugeneighbour 2,456 to 2,381 instructions per step).
    switch (size) {
      case 4:
        own_limbs[3] = limbs[3];
        [[fallthrough]];
      case 3:
        own_limbs[2] = limbs[2];
        [[fallthrough]];
      case 2:
        own_limbs[1] = limbs[1];
        [[fallthrough]];
      default:
        own_limbs[0] = limbs[0];
    }
    value->_mp_alloc = kOwnLimbs;
    value->_mp_size = negative ? -size : size;
    value->_mp_d = own_limbs;
    live_bigint_count.fetch_add(1);
  }
  BigIntCell(const BigIntCell&) = delete;
  BigIntCell& operator=(const BigIntCell&) = delete;
  ~BigIntCell() {
    if (value->_mp_d != own_limbs) mpz_clear(value);
    live_bigint_count.fetch_sub(1);
  }

  // The sign and size are read straight from the limb header on the fast paths.
  int sign() const { return value->_mp_size > 0 ? 1 : (value->_mp_size < 0 ? -1 : 0); }
  bool is_zero() const { return value->_mp_size == 0; }
};

struct ComplexCell {
  double re;
  double im;

  ComplexCell(double r, double i) : re(r), im(i) { live_complex_count.fetch_add(1); }
  ComplexCell(const ComplexCell&) = delete;
  ComplexCell& operator=(const ComplexCell&) = delete;
  ~ComplexCell() { live_complex_count.fetch_sub(1); }
};

}  // namespace velmor
