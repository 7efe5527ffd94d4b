// The five value builders of the plugin interface. They are called from plugin code, possibly
// on threads without the interpreter lock: they touch nothing but PureValue cells.
#include "engine/plugin/host_builders.h"

#include <gmp.h>

#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "core/ir/utf8.h"
#include "engine/cells/gmp_memory.h"
#include "engine/pure_builders.h"

namespace velmor::engine {

namespace {

// A null pointer gives an empty view whatever len says, so the string and number builders treat it
// as empty input.
std::string_view bytes_view(const uint8_t* bytes, uint64_t len) {
  return bytes ? std::string_view(reinterpret_cast<const char*>(bytes), len) : std::string_view();
}

extern "C" uint64_t host_make_str(const uint8_t* bytes, uint64_t len) {
  return make_str(ir::utf8_lossy(bytes_view(bytes, len))).bits;
}

extern "C" uint64_t host_make_bytes(const uint8_t* bytes, uint64_t len) {
  return engine::make_bytes(bytes_view(bytes, len)).bits;
}

// Takes over the plugin's reference to each item: adopt adds none, so the plugin must not release
// the items afterwards. Null items give an empty list, whatever the count.
extern "C" uint64_t host_make_list(const uint64_t* items, uint64_t count) {
  std::vector<PureRef> moved;
  if (items) {
    moved.reserve(count);
    for (uint64_t i = 0; i < count; ++i) moved.push_back(PureRef::adopt(PureValue{items[i]}));
  }
  return make_list(std::move(moved)).bits;
}

// Base 10 with an optional sign; ASCII whitespace and underscores after the first digit are
// ignored. Anything else gives 0.
extern "C" uint64_t host_make_int_from_decimal(const uint8_t* bytes, uint64_t len) {
  std::string text = ir::utf8_lossy(bytes_view(bytes, len));
  size_t begin = 0, end = text.size();
  auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (begin < end && space(text[begin])) ++begin;
  while (end > begin && space(text[end - 1])) --end;
  std::string digits;
  size_t i = begin;
  if (i < end && (text[i] == '+' || text[i] == '-')) {
    if (text[i] == '-') digits += '-';
    ++i;
  }
  bool seen_digit = false;
  for (; i < end; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits += c;
      // Whitespace is skipped even between the sign and the digits, so "- 5" gives -5 and "1_000"
      // gives 1000, but "_1" gives 0.
      seen_digit = true;
    } else if (space(c) || (c == '_' && seen_digit)) {
      continue;
    } else {
      return pure_small_int(0).bits;
    }
  }
  // Catches empty text and a lone sign.
  if (!seen_digit) return pure_small_int(0).bits;
  mpz_t n;
  mpz_init(n);
  if (gmp_set_str(n, digits.c_str(), 10) != 0) {
    mpz_clear(n);
    return pure_small_int(0).bits;
  }
  // Small integers span -2^46 to 2^46 - 1, that is -70368744177664 to 70368744177663. Anything
  // outside becomes a BigInt, and n is cleared on every path.
  constexpr long kSmallMax = (1L << 46) - 1;
  constexpr long kSmallMin = -(1L << 46);
  if (mpz_fits_slong_p(n)) {
    long v = mpz_get_si(n);
    if (v >= kSmallMin && v <= kSmallMax) {
      mpz_clear(n);
      return pure_small_int(v).bits;
    }
  }
  PureValue big = make_bigint(n);
  mpz_clear(n);
  return big.bits;
}

// Filled by position, so the order must match the fields of HostBuilders. Items of the same
// function type, such as the string and bytes builders, could be swapped without a compile error.
const HostBuilders kHostBuilders = {host_make_str, host_make_bytes, host_make_list, velmor_host_make_dict,
                                    host_make_int_from_decimal};

}  // namespace

const HostBuilders* host_builders() { return &kHostBuilders; }

}  // namespace velmor::engine
