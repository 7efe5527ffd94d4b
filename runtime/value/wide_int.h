// Integers of magnitude below 2^128 computed in registers: the path every integer operation
// tries after two small integers and before GMP. An operand is a small integer or a big-integer
// cell of at most two limbs, read in place as a sign and a 128-bit magnitude (the form GMP keeps
// it in); a result that fits 47 bits becomes a small integer, any other a cell holding its own
// limbs (box_wide_int). Whatever would need more than 128 bits reports "no" and the caller
// computes it in GMP, so every answer here is the exact one GMP would give.
//
// Nothing here allocates except the result cell, and nothing fails.
#pragma once

#include <gmp.h>

#include <cstdint>

#include "runtime/value/value.h"

namespace velmor::vm::wide {

using u128 = unsigned __int128;

// ±mag; zero is never negative.
struct WideInt {
  u128 mag;
  bool neg;
};

// An integer word of magnitude below 2^128, or false for anything else.
inline bool wide_of(Value v, WideInt& out) {
  if (v.is_int()) {
    const int64_t n = v.as_int();
    out.neg = n < 0;
    out.mag = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    return true;
  }
  if (!v.is(Tag::BigInt)) return false;
  mpz_srcptr z = v.as_bigint()->value;
  const int size = z->_mp_size;
  switch (size) {
    case 1:
    case -1:
      out.mag = z->_mp_d[0];
      break;
    case 2:
    case -2:
      out.mag = (static_cast<u128>(z->_mp_d[1]) << 64) | z->_mp_d[0];
      break;
    case 0:
      out.mag = 0;
      break;
    default:
      return false;
  }
  out.neg = size < 0;
  return true;
}

// The normalised word of ±mag: a small integer when it fits 47 bits.
inline Value value_from_wide(WideInt w) {
  constexpr u128 kSmallMax = static_cast<u128>(word::kSmallIntMax);
  if (w.mag <= kSmallMax) return small_int(w.neg ? -static_cast<int64_t>(w.mag) : static_cast<int64_t>(w.mag));
  if (w.neg && w.mag == kSmallMax + 1) return small_int(word::kSmallIntMin);
  return box_wide_int(w.mag, w.neg);
}

inline WideInt negated(WideInt w) { return WideInt{w.mag, w.mag != 0 && !w.neg}; }

// a + b, false when the magnitude reaches 2^128.
inline bool add(WideInt a, WideInt b, WideInt& out) {
  if (a.neg == b.neg) {
    out.mag = a.mag + b.mag;
    out.neg = a.neg;
    return out.mag >= a.mag;
  }
  if (a.mag >= b.mag) out = WideInt{a.mag - b.mag, a.neg && a.mag != b.mag};
  else out = WideInt{b.mag - a.mag, b.neg};
  return true;
}

inline bool sub(WideInt a, WideInt b, WideInt& out) { return add(a, negated(b), out); }

// a · b, false when the magnitude reaches 2^128. Built from 64-bit halves (no 128-bit overflow
// builtin: clang would call a runtime helper that libgcc lacks).
inline bool mul(WideInt a, WideInt b, WideInt& out) {
  const uint64_t ah = static_cast<uint64_t>(a.mag >> 64);
  const uint64_t al = static_cast<uint64_t>(a.mag);
  const uint64_t bh = static_cast<uint64_t>(b.mag >> 64);
  const uint64_t bl = static_cast<uint64_t>(b.mag);
  if (ah != 0 && bh != 0) return false;
  const u128 low = static_cast<u128>(al) * bl;
  u128 mag = low;
  if (ah != 0 || bh != 0) {
    const u128 cross = ah != 0 ? static_cast<u128>(ah) * bl : static_cast<u128>(al) * bh;
    if ((cross >> 64) != 0) return false;
    mag = low + (cross << 64);
    if (mag < low) return false;
  }
  out = WideInt{mag, mag != 0 && a.neg != b.neg};
  return true;
}

// (high · 2^64 + low) / divisor for high < divisor: the quotient (which then fits 64 bits), and
// the remainder in `rest`. One hardware division where there is one; the compiler's 128-bit
// division is a call that divides twice over (quotient, then remainder).
inline uint64_t divide_limb_pair(uint64_t high, uint64_t low, uint64_t divisor, uint64_t& rest) {
#if defined(__x86_64__)
  uint64_t quotient = 0;
  asm("divq %[v]" : "=a"(quotient), "=d"(rest) : "a"(low), "d"(high), [v] "rm"(divisor) : "cc");
  return quotient;
#else
  const u128 n = (static_cast<u128>(high) << 64) | low;
  rest = static_cast<uint64_t>(n % divisor);
  return static_cast<uint64_t>(n / divisor);
#endif
}

// Floor quotient and remainder (the remainder has the divisor's sign); b must not be 0.
inline void floor_divmod(WideInt a, WideInt b, WideInt& q, WideInt& r) {
  u128 qm = 0;
  u128 rm = 0;
  if (((a.mag | b.mag) >> 64) == 0) {  // one machine division
    const uint64_t x = static_cast<uint64_t>(a.mag);
    const uint64_t y = static_cast<uint64_t>(b.mag);
    qm = x / y;
    rm = x % y;
  } else if ((b.mag >> 64) == 0) {  // a 64-bit divisor: two machine divisions, high limb first
    const uint64_t y = static_cast<uint64_t>(b.mag);
    const uint64_t high = static_cast<uint64_t>(a.mag >> 64);
    uint64_t rest = high % y;
    const uint64_t q_high = high / y;
    const uint64_t q_low = divide_limb_pair(rest, static_cast<uint64_t>(a.mag), y, rest);
    qm = (static_cast<u128>(q_high) << 64) | q_low;
    rm = rest;
  } else {
    qm = a.mag / b.mag;
    rm = a.mag % b.mag;
  }
  const bool opposite = a.neg != b.neg;
  if (opposite && rm != 0) {
    qm += 1;  // |b| >= 2 here, so the quotient stays below 2^127
    rm = b.mag - rm;
  }
  q = WideInt{qm, opposite && qm != 0};
  r = WideInt{rm, b.neg && rm != 0};
}

// -1, 0 or 1 as a is below, equal to or above b.
inline int compare(WideInt a, WideInt b) {
  if (a.neg != b.neg) return a.neg ? -1 : 1;
  if (a.mag == b.mag) return 0;
  const bool below = a.mag < b.mag;
  return below != a.neg ? -1 : 1;
}

// Two's complement in 128 bits, for the bitwise operators: false outside -2^127 … 2^127 - 1.
inline bool to_signed(WideInt w, __int128& out) {
  constexpr u128 kTop = static_cast<u128>(1) << 127;
  if (w.mag < kTop) {
    out = w.neg ? -static_cast<__int128>(w.mag) : static_cast<__int128>(w.mag);
    return true;
  }
  if (w.neg && w.mag == kTop) {
    out = static_cast<__int128>(kTop);  // the wrap gives -2^127
    return true;
  }
  return false;
}

inline WideInt from_signed(__int128 n) {
  return n < 0 ? WideInt{0 - static_cast<u128>(n), true} : WideInt{static_cast<u128>(n), false};
}

}  // namespace velmor::vm::wide
