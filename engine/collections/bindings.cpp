// Binding maps: writes and the cycle-breaking clear.
#include "engine/collections/bindings.h"

namespace velmor::engine {

void Bindings::set(std::string_view name, PureRef value) {
  PureRef old;
  {
    WriteBorrow w(borrow);
    auto it = map_.find(name);
    if (it == map_.end()) {
      map_.emplace(std::string(name), std::move(value));
    } else {
      old = std::exchange(it.value(), std::move(value));
    }
  }
}

std::optional<PureRef> Bindings::get(std::string_view name) const {
  ReadBorrow r(borrow);
  auto it = map_.find(name);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void Bindings::clear() {
  if (map_.empty()) return;
  Map old(0, NameHasher{next_map_keys()});
  {
    WriteBorrow w(borrow);
    map_.swap(old);
  }
  // `old` dies here, after the borrow: releasing its values may come back to this object.
}

}  // namespace velmor::engine
