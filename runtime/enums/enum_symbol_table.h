// EnumSymbolTable: the interned names of one VM (qualified enum variants among them). A name's
// symbol id is its position; ids are dense from 0 in interning order and a name is interned
// once. An enum-variant word (tag 3) carries such an id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <tsl/ordered_set.h>

#include "core/vm/name_hash.h"

namespace velmor::enums {

class EnumSymbolTable {
 public:
  // The id of the name, appended when absent.
  uint32_t intern(std::string_view name) {
    auto it = names_.find(name);
    if (it == names_.end()) it = names_.insert(std::string(name)).first;
    return static_cast<uint32_t>(it - names_.begin());
  }
  std::optional<uint32_t> find(std::string_view name) const {
    auto it = names_.find(name);
    if (it == names_.end()) return std::nullopt;
    return static_cast<uint32_t>(it - names_.begin());
  }
  const std::string* name(uint32_t id) const { return id < names_.size() ? &*names_.nth(id) : nullptr; }
  std::size_t size() const { return names_.size(); }
  // Cheaper than size() != 0: the names sit in a deque, whose size takes arithmetic.
  bool empty() const { return names_.empty(); }

 private:
  tsl::ordered_set<std::string, NameHash, std::equal_to<>> names_;
};

}  // namespace velmor::enums
