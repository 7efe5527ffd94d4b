// The one hasher of the name-keyed maps and sets: transparent, so that a std::string_view finds a
// std::string key without building one. Every layer above the VM core keys its tables by name
// with it (the engine's bindings use their own keyed hash, per map).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string_view>

namespace velmor {

struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept { return a == b; }
};

namespace vm {

// The hash of the compiler's name indices and of the semantic stage's name counts: nothing is
// stored or iterated in its order, and it is asked for on every name a construct reads or
// writes, so it is inline: names are short, read eight bytes at a time, each word mixed in by a
// multiply and a shift. The last seven bytes or fewer are read in at most two loads that may
// overlap (the length is in the seed, so the overlap loses nothing): a loop over them cost most
// names more than the rest of the hash. Their last bytes, where the names of a family differ
// (`v1`, `v2`, `f1234`), go to the word's low half, which the mix carries into the low bits a
// table's tags are cut from. Inlined by demand: GCC otherwise calls it from the tables' probes.
[[gnu::always_inline]] inline uint64_t name_hash(std::string_view text) {
  const char* p = text.data();
  size_t n = text.size();
  uint64_t h = 0x9E3779B97F4A7C15ULL * (n + 1);
  auto mix = [&h](uint64_t word) {
    h = (h ^ word) * 0xBF58476D1CE4E5B9ULL;
    h ^= h >> 31;
  };
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    mix(word);
  }
  uint64_t tail = 0;
  if (n >= 4) {
    uint32_t first;
    uint32_t last;
    std::memcpy(&first, p, 4);
    std::memcpy(&last, p + n - 4, 4);
    tail = last | (uint64_t{first} << 32);
  } else if (n > 0) {
    tail = uint64_t{static_cast<uint8_t>(p[n - 1])} | (uint64_t{static_cast<uint8_t>(p[n / 2])} << 8) |
           (uint64_t{static_cast<uint8_t>(p[0])} << 16);
  }
  mix(tail);
  return h * 0x94D049BB133111EBULL;
}

// Whether two names are the same text, for the probes of a table name_hash indexes: there the
// hashes already agree, so the texts nearly always match, and a short name is compared in at
// most two overlapping loads of each side instead of a call to memcmp. The semantic stage's
// table of name facts gains by it (1.1 M on straight at 1 MB); the compiler's slot and name
// look-ups, whose probe compares the whole hash first, were level with it and keep memcmp.
[[gnu::always_inline]] inline bool same_name(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  auto word_at = [](const char* at, size_t k) {
    uint64_t w;
    std::memcpy(&w, at + k, 8);
    return w;
  };
  if (n >= 8) return (word_at(p, 0) ^ word_at(q, 0)) == 0 && (word_at(p, n - 8) ^ word_at(q, n - 8)) == 0;
  auto half_at = [](const char* at, size_t k) {
    uint32_t w;
    std::memcpy(&w, at + k, 4);
    return w;
  };
  if (n >= 4) return half_at(p, 0) == half_at(q, 0) && half_at(p, n - 4) == half_at(q, n - 4);
  return n == 0 || (p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1]);
}

}  // namespace vm

}  // namespace velmor
