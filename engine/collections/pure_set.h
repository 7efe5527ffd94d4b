// The set cell of PureValue: an insertion-ordered set of HashKey behind a borrow flag. Adding a
// member equal to a present one keeps the first.
#pragma once

#include <vector>

#include <tsl/ordered_set.h>

#include "engine/borrow_flag.h"
#include "engine/collections/key_hashing.h"
#include "engine/hash_key.h"

namespace velmor::engine {

class PureSet {
 public:
  using Set = tsl::ordered_set<HashKey, KeyHasher, KeyEqual, std::allocator<HashKey>,
                               std::vector<HashKey>>;

  PureSet() : set_(0, KeyHasher{next_map_keys()}) {}

  // False when an equal member was already present (it stays).
  bool add(HashKey key) { return set_.insert(std::move(key)).second; }
  bool contains(const HashKey& key) const { return set_.find(key) != set_.end(); }
  size_t size() const { return set_.size(); }
  bool empty() const { return set_.empty(); }

  auto begin() const { return set_.begin(); }
  auto end() const { return set_.end(); }

 private:
  Set set_;
};

struct SetCell {
  mutable BorrowFlag borrow;
  PureSet set;
};

}  // namespace velmor::engine
