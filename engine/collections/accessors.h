// Read-only accessors of list, dict and set cells. Each takes a shared borrow for the length of
// the call and hands out owned words (clones, or values rebuilt from keys) that the caller
// releases.
#pragma once

#include <vector>

#include "engine/collections/pure_dict.h"
#include "engine/collections/pure_set.h"
#include "engine/hash_key.h"
#include "engine/pure_cells.h"
#include "engine/pure_value.h"
#include "engine/pure_vm_error.h"

namespace velmor::engine {

std::vector<PureRef> list_snapshot(const ListCell& list);
// Members rebuilt by hash_key_to_value, in insertion order.
std::vector<PureRef> set_members(const SetCell& set);
// Keys rebuilt by hash_key_to_value, in insertion order.
std::vector<PureRef> dict_keys(const DictCell& dict);
std::vector<PureRef> dict_values(const DictCell& dict);
std::vector<HashKey> dict_key_snapshot(const DictCell& dict);
// KeyError with the key's debug form when absent.
PureResult<PureRef> dict_get(const DictCell& dict, const HashKey& key);

}  // namespace velmor::engine
