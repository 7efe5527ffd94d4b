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
// writes, so it is inline: names are short, read eight bytes at a time and the rest byte by
// byte, each word mixed in by a multiply and a shift.
inline uint64_t name_hash(std::string_view text) {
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
  for (size_t i = 0; i < n; ++i) tail |= uint64_t{static_cast<uint8_t>(p[i])} << (8 * i);
  mix(tail);
  return h * 0x94D049BB133111EBULL;
}

}  // namespace vm

}  // namespace velmor
