// The one hasher of the name-keyed maps and sets: transparent, so that a std::string_view finds a
// std::string key without building one. Every layer above the VM core keys its tables by name
// with it (the engine's bindings use their own keyed hash, per map).
#pragma once

#include <cstddef>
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

}  // namespace velmor
