#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "engine/siphash.h"

namespace velmor::engine {
namespace {

std::vector<unsigned char> counting_bytes(size_t n) {
  std::vector<unsigned char> v(n);
  std::iota(v.begin(), v.end(), 0);
  return v;
}

// The reference SipHash-2-4 vectors (key 00..0f) pin down the round function and padding that
// the 1-3 variant shares.
TEST(SipHash, ReferenceVectorsOf24) {
  SipKeys key{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};
  auto hash24 = [&](size_t n) {
    SipHasher<2, 4> h(key);
    auto m = counting_bytes(n);
    h.write(m.data(), m.size());
    return h.finish();
  };
  EXPECT_EQ(hash24(0), 0x726fdb47dd0e0e31ULL);
  EXPECT_EQ(hash24(15), 0xa129ca6149be45e5ULL);
}

// SipHash-1-3 of the messages 00, 00 01, ... (length n), as CPython's bytes hash computes it
// with a zero secret and with the secret PYTHONHASHSEED=1 derives.
TEST(SipHash, VectorsOf13) {
  struct Case {
    SipKeys key;
    size_t len;
    uint64_t expected;
  };
  const SipKeys zero{0, 0};
  const SipKeys seeded{0xaed66ce184be2329ULL, 0xebe9bbf1f1499052ULL};
  const Case cases[] = {
      {zero, 1, 0x68a914128e01e473ULL},   {zero, 7, 0x2f098ab0c751325aULL},
      {zero, 8, 0xead411e67ebe2eeaULL},   {zero, 9, 0x75927f9d95124362ULL},
      {zero, 15, 0xf30eb725bb91c9eaULL},  {zero, 16, 0x8972188433a5c5b7ULL},
      {zero, 17, 0x4883c49a2c009c1dULL},  {zero, 63, 0x385d3e39e5f37359ULL},
      {seeded, 1, 0xecd3e5afcecda4b9ULL}, {seeded, 7, 0xfd15e78052a69ddfULL},
      {seeded, 8, 0xc0b5739e7e28dd01ULL}, {seeded, 9, 0x208a1a5a0cbbf778ULL},
      {seeded, 15, 0xfa87985f39e97a53ULL}, {seeded, 16, 0x12e9d283f9f37002ULL},
      {seeded, 17, 0x9f5bb4237f61907fULL}, {seeded, 63, 0x542052345bc68274ULL},
  };
  for (const Case& c : cases) {
    auto m = counting_bytes(c.len);
    EXPECT_EQ(siphash13(c.key, m.data(), m.size()), c.expected) << "length " << c.len;
  }
}

TEST(SipHash, StreamSplitsDoNotChangeTheHash) {
  SipKeys key{0x1234, 0x5678};
  auto m = counting_bytes(41);
  uint64_t whole = siphash13(key, m.data(), m.size());
  for (size_t a = 0; a <= m.size(); a += 3) {
    for (size_t b = a; b <= m.size(); b += 5) {
      SipHasher13 h(key);
      h.write(m.data(), a);
      h.write(m.data() + a, b - a);
      h.write(m.data() + b, m.size() - b);
      ASSERT_EQ(h.finish(), whole) << a << "," << b;
    }
  }
  // The numeric-key shortcut equals feeding the tag byte and eight little-endian bytes.
  for (uint64_t x : {uint64_t{0}, uint64_t{1}, ~uint64_t{0}, uint64_t{0x8000000000000000ULL}}) {
    SipHasher13 h(key);
    h.write_u8(0);
    h.write_u64(x);
    EXPECT_EQ(siphash13_tagged_u64(key, 0, x), h.finish());
  }
}

}  // namespace
}  // namespace velmor::engine
