// SipHash-1-3 as a streaming hasher over bytes: one compression round per 8-byte block, three
// finalisation rounds. Function identities are computed with it under the key 0, so the same
// function gets the same identity in every process (the trace cache relies on that).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace velmor::jit {

class SipHasher13 {
 public:
  explicit SipHasher13(uint64_t k0 = 0, uint64_t k1 = 0)
      : v0_(k0 ^ 0x736f6d6570736575ULL), v1_(k1 ^ 0x646f72616e646f6dULL),
        v2_(k0 ^ 0x6c7967656e657261ULL), v3_(k1 ^ 0x7465646279746573ULL) {}

  void write(const void* data, std::size_t n) {
    const auto* p = static_cast<const uint8_t*>(data);
    for (std::size_t i = 0; i < n; ++i) {
      tail_ |= uint64_t{p[i]} << (8 * ntail_);
      if (++ntail_ == 8) {
        compress(tail_);
        tail_ = 0;
        ntail_ = 0;
      }
    }
    length_ += n;
  }
  void write_u8(uint8_t b) { write(&b, 1); }
  void write_le(uint64_t v, unsigned bytes) {
    uint8_t buf[8];
    for (unsigned i = 0; i < bytes; ++i) buf[i] = static_cast<uint8_t>(v >> (8 * i));
    write(buf, bytes);
  }
  void write_str(std::string_view s) { write(s.data(), s.size()); }

  uint64_t finish() const {
    SipHasher13 h = *this;
    const uint64_t b = (static_cast<uint64_t>(h.length_) << 56) | h.tail_;
    h.compress(b);
    h.v2_ ^= 0xFF;
    h.round();
    h.round();
    h.round();
    return h.v0_ ^ h.v1_ ^ h.v2_ ^ h.v3_;
  }

 private:
  static uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
  void round() {
    v0_ += v1_; v1_ = rotl(v1_, 13); v1_ ^= v0_; v0_ = rotl(v0_, 32);
    v2_ += v3_; v3_ = rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = rotl(v1_, 17); v1_ ^= v2_; v2_ = rotl(v2_, 32);
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  std::size_t length_ = 0;
};

}  // namespace velmor::jit
