// The numeric heap cells shared by both value encodings: big integers on GMP and complex
// numbers. Creating and destroying one moves the matching live counter.
#pragma once

#include <gmp.h>

#include <cstdint>
#include <utility>

#include "engine/cells/heap_cell.h"
#include "engine/cells/live_counters.h"

namespace velmor {

// Owns one initialised mpz. Results are normalised by the callers (a value that fits a small
// integer never lives in a cell), except through box_bigint, which takes the number as it is.
struct BigIntCell {
  // Made and dropped at a high rate by integer loops past the small range.
  static constexpr bool kSpareCells = true;
  mpz_t value;

  // Takes over an initialised mpz; the source is left as a fresh zero.
  explicit BigIntCell(mpz_t source) {
    *value = *source;
    mpz_init(source);
    live_bigint_count.fetch_add(1);
  }
  BigIntCell(const BigIntCell&) = delete;
  BigIntCell& operator=(const BigIntCell&) = delete;
  ~BigIntCell() {
    mpz_clear(value);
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
