// SipHash with c compression and d finalisation rounds over a byte stream, and the keyed
// SipHash-1-3 the engine's hash maps and struct shape signatures use. A hasher takes the
// input as one contiguous stream however it is split across write calls, so callers may feed
// a record field by field. Never use it where the key must stay secret across processes: the
// keys come from the caller.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace velmor::engine {

struct SipKeys {
  uint64_t k0 = 0;
  uint64_t k1 = 0;
};

template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(SipKeys keys)
      : v0_(keys.k0 ^ 0x736f6d6570736575ULL),
        v1_(keys.k1 ^ 0x646f72616e646f6dULL),
        v2_(keys.k0 ^ 0x6c7967656e657261ULL),
        v3_(keys.k1 ^ 0x7465646279746573ULL) {}

  void write(const void* data, size_t len) {
    auto* p = static_cast<const unsigned char*>(data);
    length_ += len;
    if (ntail_) {
      while (len && ntail_ < 8) {
        tail_ |= uint64_t{*p++} << (8 * ntail_++);
        --len;
      }
      if (ntail_ < 8) return;
      compress(tail_);
      tail_ = 0;
      ntail_ = 0;
    }
    for (; len >= 8; len -= 8, p += 8) compress(load_le(p));
    for (size_t i = 0; i < len; ++i) tail_ |= uint64_t{p[i]} << (8 * i);
    ntail_ = static_cast<unsigned>(len);
  }
  void write_u8(uint8_t b) { write(&b, 1); }
  // Eight bytes, least significant first.
  void write_u64(uint64_t x) {
    unsigned char b[8];
    for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
    write(b, 8);
  }
  void write_u32(uint32_t x) {
    unsigned char b[4];
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
    write(b, 4);
  }

  static uint64_t hash_tagged_u64(SipKeys keys, uint8_t tag, uint64_t x) {
    SipHasher s(keys);
    s.compress(uint64_t{tag} | (x << 8));
    s.compress((uint64_t{9} << 56) | (x >> 56));
    return s.finalize();
  }

  uint64_t finish() const {
    SipHasher s = *this;
    uint64_t b = (uint64_t{s.length_ & 0xff} << 56) | s.tail_;
    s.compress(b);
    return s.finalize();
  }

 private:
  static uint64_t load_le(const unsigned char* p) {
    uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  void round() {
    v0_ += v1_; v1_ = std::rotl(v1_, 13); v1_ ^= v0_; v0_ = std::rotl(v0_, 32);
    v2_ += v3_; v3_ = std::rotl(v3_, 16); v3_ ^= v2_;
    v0_ += v3_; v3_ = std::rotl(v3_, 21); v3_ ^= v0_;
    v2_ += v1_; v1_ = std::rotl(v1_, 17); v1_ ^= v2_; v2_ = std::rotl(v2_, 32);
  }
  uint64_t finalize() {
    v2_ ^= 0xff;
    for (int i = 0; i < D; ++i) round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }
  void compress(uint64_t m) {
    v3_ ^= m;
    for (int i = 0; i < C; ++i) round();
    v0_ ^= m;
  }

  uint64_t v0_, v1_, v2_, v3_;
  uint64_t tail_ = 0;
  unsigned ntail_ = 0;
  uint64_t length_ = 0;
};

using SipHasher13 = SipHasher<1, 3>;

// One-shot SipHash-1-3 of a byte string.
uint64_t siphash13(SipKeys keys, const void* data, size_t len);

// SipHash-1-3 of the nine bytes {tag, x as eight little-endian bytes}: the common shape of a
// numeric key, computed without the byte-stream bookkeeping.
inline uint64_t siphash13_tagged_u64(SipKeys keys, uint8_t tag, uint64_t x) {
  return SipHasher13::hash_tagged_u64(keys, tag, x);
}

}  // namespace velmor::engine
