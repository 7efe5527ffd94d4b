// Small constructors for PureValue tests: each returns an owner, so a failing assertion leaks
// nothing and the live counters stay meaningful.
#pragma once

#include <gmp.h>
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>
#include <vector>

#include "engine/hash_key.h"
#include "engine/heap_object.h"
#include "engine/pure_builders.h"
#include "engine/pure_value.h"

namespace velmor::engine::testing_support {

inline PureRef own(PureValue v) { return PureRef::adopt(v); }
inline PureRef integer(int64_t n) { return own(pure_value_from_int(n)); }
inline PureRef flt(double d) { return own(pure_float(d)); }
inline PureRef str(std::string_view s) { return own(make_str(s)); }
inline PureRef complex_obj(double re, double im) { return own(make_complex_object(re, im)); }
// Never normalised: a cell even when the number would fit 47 bits.
inline PureRef big(const char* decimal) {
  mpz_t z;
  mpz_init_set_str(z, decimal, 10);
  PureRef v = own(make_bigint(z));
  mpz_clear(z);
  return v;
}
inline PureRef tuple(std::initializer_list<PureRef> items) {
  return own(make_tuple(std::vector<PureRef>(items)));
}
inline PureRef list(std::initializer_list<PureRef> items) {
  return own(make_list(std::vector<PureRef>(items)));
}

inline HashKey key_of(const PureRef& v) {
  auto k = to_hash_key(v.get());
  EXPECT_TRUE(k.has_value()) << (k ? "" : fmt_pure_vm_error(k.error()));
  return k ? *k : HashKey::nil();
}

}  // namespace velmor::engine::testing_support
