// Name-to-value bindings behind a borrow flag: the maps of Meta objects, closure scopes and
// module globals. Entries own their values. Clearing swaps the whole map for an empty one
// (fresh keys) under a write borrow and releases the old entries only afterwards, so a value
// whose release reaches back into these bindings finds a valid, empty map: that is how the
// owners break cycles through their own bindings.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "engine/borrow_flag.h"
#include "engine/collections/key_hashing.h"
#include "engine/pure_value.h"

namespace velmor::engine {

class Bindings {
 public:
  using Entry = std::pair<std::string, PureRef>;
  using Map = tsl::ordered_map<std::string, PureRef, NameHasher, NameEqual,
                               std::allocator<Entry>, std::vector<Entry>>;

  Bindings() : map_(0, NameHasher{next_map_keys()}) {}
  Bindings(const Bindings&) = delete;
  Bindings& operator=(const Bindings&) = delete;
  ~Bindings() { clear(); }

  mutable BorrowFlag borrow;

  // Insert or replace (first position kept). Takes a write borrow; the replaced value is
  // released after the borrow ends.
  void set(std::string_view name, PureRef value);
  // A clone of the bound value, or nothing. Takes a read borrow.
  std::optional<PureRef> get(std::string_view name) const;
  size_t size() const { return map_.size(); }

  // Direct access for code that already holds the matching borrow.
  const Map& map() const { return map_; }

  // Swap for an empty map under a write borrow, then release the old entries.
  void clear();

 private:
  Map map_;
};

}  // namespace velmor::engine
