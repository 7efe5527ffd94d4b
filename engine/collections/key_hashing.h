// The hash and equality functors of the engine's ordered maps. Each functor carries its map's
// own SipHash-1-3 keys (taken from next_map_keys when the map is made), so the functor is
// per map, not per type.
#pragma once

#include <string>
#include <string_view>

#include "engine/collections/map_keys.h"
#include "engine/hash_key.h"
#include "engine/siphash.h"

namespace velmor::engine {

struct KeyHasher {
  SipKeys keys;
  size_t operator()(const HashKey& k) const { return k.hash(keys); }
};

struct KeyEqual {
  bool operator()(const HashKey& a, const HashKey& b) const { return hash_keys_equal(a, b); }
};

// Binding names: the name's bytes, heterogeneous over string_view.
struct NameHasher {
  using is_transparent = void;
  SipKeys keys;
  size_t operator()(std::string_view s) const { return siphash13(keys, s.data(), s.size()); }
  size_t operator()(const std::string& s) const { return operator()(std::string_view(s)); }
};

struct NameEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

}  // namespace velmor::engine
