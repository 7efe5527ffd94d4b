// The dict cell of PureValue: an insertion-ordered map from HashKey to an owned value behind a
// borrow flag. Storing a key equal to a present one replaces that entry's value in place: the
// entry keeps its first key and its position (so 1, 1.0 and true are one entry, under the key
// stored first).
#pragma once

#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "engine/borrow_flag.h"
#include "engine/collections/key_hashing.h"
#include "engine/hash_key.h"
#include "engine/pure_value.h"

namespace velmor::engine {

class PureDict {
 public:
  using Entry = std::pair<HashKey, PureRef>;
  using Map = tsl::ordered_map<HashKey, PureRef, KeyHasher, KeyEqual, std::allocator<Entry>,
                               std::vector<Entry>>;

  PureDict() : map_(0, KeyHasher{next_map_keys()}) {}
  explicit PureDict(size_t reserve) : map_(reserve, KeyHasher{next_map_keys()}) {}

  // Takes over the value; an equal present key keeps its key and position. Returns the
  // replaced value (nil when the key is new) so the caller can release it outside any borrow.
  PureRef set(HashKey key, PureRef value) {
    auto [it, inserted] = map_.try_emplace(std::move(key));
    return std::exchange(it.value(), std::move(value));
  }
  // Null when absent.
  const PureRef* find(const HashKey& key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
  }
  bool contains(const HashKey& key) const { return map_.find(key) != map_.end(); }
  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  void reserve(size_t n) { map_.reserve(n); }

  // Entries in insertion order.
  auto begin() const { return map_.begin(); }
  auto end() const { return map_.end(); }

  void swap(PureDict& o) noexcept { map_.swap(o.map_); }

 private:
  Map map_;
};

struct DictCell {
  mutable BorrowFlag borrow;
  PureDict dict;
};

}  // namespace velmor::engine
