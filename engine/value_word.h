// The NaN-boxed 64-bit word shared by both value encodings (the Python-hosted `Value` and the
// Python-free `PureValue`). This file owns only the bit layout: which words are floats, how a
// tag and payload are read and written, small integers, canonical NaNs and cell addresses.
// What a tag means (and what a word owns) belongs to each encoding, never to this file.
#pragma once

#include <bit>
#include <cstdint>

namespace velmor::word {

// A word is a float unless bits 62..51 are all one; bit 63 takes no part in the test.
inline constexpr uint64_t kTaggedMask = 0x7FF8000000000000ULL;
inline constexpr uint64_t kTagAndQuietMask = 0x7FFF800000000000ULL;
inline constexpr uint64_t kPayloadMask = 0x00007FFFFFFFFFFFULL;  // bits 46..0
inline constexpr int kTagShift = 47;

// Every quiet NaN (either sign) is stored as this word: a NaN outside the tagged range.
inline constexpr uint64_t kCanonicalNaN = 0x7FF0000000000001ULL;

inline constexpr int64_t kSmallIntMin = -(int64_t{1} << 46);
inline constexpr int64_t kSmallIntMax = (int64_t{1} << 46) - 1;

constexpr bool is_tagged(uint64_t w) { return (w & kTaggedMask) == kTaggedMask; }
constexpr bool is_float(uint64_t w) { return !is_tagged(w); }

// Only meaningful for tagged words.
constexpr unsigned tag_of(uint64_t w) {
  return static_cast<unsigned>(((w & kTagAndQuietMask) - kTaggedMask) >> kTagShift);
}
constexpr uint64_t base_word(unsigned tag) { return kTaggedMask + (uint64_t{tag} << kTagShift); }
// Tagged with `tag`: one mask and compare (the tag fills bits 50..47 of a tagged word).
constexpr bool has_tag(uint64_t w, unsigned tag) { return tag < 16 && (w & kTagAndQuietMask) == base_word(tag); }
constexpr uint64_t payload_of(uint64_t w) { return w & kPayloadMask; }
constexpr uint64_t make(unsigned tag, uint64_t payload) { return base_word(tag) | (payload & kPayloadMask); }

constexpr bool fits_small_int(int64_t n) {
  return (static_cast<uint64_t>(n) + (uint64_t{1} << 46)) >> 47 == 0;
}
// Tag 0 is the small integer in both encodings.
constexpr uint64_t encode_small_int(int64_t n) {
  return (static_cast<uint64_t>(n) & kPayloadMask) | kTaggedMask;
}
// The 47-bit payload sign-extended: bit 46 moved to the top and shifted back arithmetically.
constexpr int64_t decode_small_int(uint64_t w) { return static_cast<int64_t>(w << 17) >> 17; }

constexpr uint64_t encode_float(double d) {
  uint64_t bits = std::bit_cast<uint64_t>(d);
  return (bits & kTaggedMask) == kTaggedMask ? kCanonicalNaN : bits;
}
constexpr double decode_float(uint64_t w) { return std::bit_cast<double>(w); }

// Cell words carry the payload address, which is 8-aligned and below 2^47.
inline uint64_t encode_pointer(unsigned tag, const void* payload) {
  return (reinterpret_cast<uintptr_t>(payload) & 0x00007FFFFFFFFFF8ULL) | base_word(tag);
}
template <class T>
inline T* decode_pointer(uint64_t w) {
  return reinterpret_cast<T*>(static_cast<uintptr_t>(w & kPayloadMask));
}

}  // namespace velmor::word
