// Out-of-line entry of the one-shot hash; the streaming hasher is header-only so the map
// hashers inline it.
#include "engine/siphash.h"

namespace velmor::engine {

uint64_t siphash13(SipKeys keys, const void* data, size_t len) {
  SipHasher13 h(keys);
  h.write(data, len);
  return h.finish();
}

}  // namespace velmor::engine
