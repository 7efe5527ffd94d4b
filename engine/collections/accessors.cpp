// The borrowed reads of collection cells.
#include "engine/collections/accessors.h"

namespace velmor::engine {

std::vector<PureRef> list_snapshot(const ListCell& list) {
  ReadBorrow r(list.borrow);
  // The copy is built before `r` is released, so later changes to the list do not alter the
  // snapshot.
  return list.items;
}

std::vector<PureRef> set_members(const SetCell& set) {
  ReadBorrow r(set.borrow);
  std::vector<PureRef> out;
  out.reserve(set.set.size());
  for (const HashKey& k : set.set) out.push_back(PureRef::adopt(hash_key_to_value(k)));
  return out;
}

std::vector<PureRef> dict_keys(const DictCell& dict) {
  ReadBorrow r(dict.borrow);
  std::vector<PureRef> out;
  out.reserve(dict.dict.size());
  // After storing 1 and then 1.0 this gives a single key, 1, since the entry keeps its first key.
  for (const auto& [k, v] : dict.dict) out.push_back(PureRef::adopt(hash_key_to_value(k)));
  return out;
}

std::vector<PureRef> dict_values(const DictCell& dict) {
  ReadBorrow r(dict.borrow);
  std::vector<PureRef> out;
  out.reserve(dict.dict.size());
  // Same order as dict_keys, so the two results pair up by index only if the dict is unchanged
  // between the calls.
  for (const auto& [k, v] : dict.dict) out.push_back(v);
  return out;
}

std::vector<HashKey> dict_key_snapshot(const DictCell& dict) {
  ReadBorrow r(dict.borrow);
  std::vector<HashKey> out;
  out.reserve(dict.dict.size());
  for (const auto& [k, v] : dict.dict) out.push_back(k);
  return out;
}

PureResult<PureRef> dict_get(const DictCell& dict, const HashKey& key) {
  ReadBorrow r(dict.borrow);
  // `v` points into the map's own storage, so the value is copied out while the borrow still
  // holds; a stored nil counts as found.
  if (const PureRef* v = dict.dict.find(key)) return *v;
  return tl::unexpected(PureVmError::make(PureVmErrorKind::KeyError, key.debug_form()));
}

}  // namespace velmor::engine
