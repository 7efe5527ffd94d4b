// The host's make_dict builder for plugins. Plugins hand over every key and value; on an
// unhashable key nothing may leak and nothing partial may escape.
#include "engine/collections/pure_dict.h"
#include "engine/hash_key.h"
#include "engine/plugin/plugin_abi.h"
#include "engine/pure_builders.h"

namespace velmor::engine {

extern "C" uint64_t velmor_host_make_dict(const uint64_t* keys, const uint64_t* values,
                                          uint64_t count) {
  if (!keys || !values) return make_dict().bits;
  PureRef dict = PureRef::adopt(make_dict());
  for (uint64_t i = 0; i < count; ++i) {
    PureRef key = PureRef::adopt(PureValue{keys[i]});
    PureRef value = PureRef::adopt(PureValue{values[i]});
    auto hk = to_hash_key(key.get());
    if (!hk) {
      for (uint64_t j = i + 1; j < count; ++j) {
        drop_pure_value(PureValue{keys[j]});
        drop_pure_value(PureValue{values[j]});
      }
      return PURE_ERROR_WORD.bits;  // key, value and the dict are released on the way out
    }
    dict_set(dict.get(), std::move(*hk), std::move(value));
  }
  return dict.release().bits;
}

}  // namespace velmor::engine
