// The per-thread key source behind next_map_keys.
#include "engine/collections/map_keys.h"

#include <sys/random.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

namespace velmor::engine {

namespace map_keys_impl {

SipKeys draw_thread_keys() {
  uint64_t k[2] = {0, 0};
  if (getentropy(k, sizeof k) != 0) {
    // No entropy source: still distinct per thread and per run, never a fixed key.
    std::random_device rd;
    k[0] = (uint64_t{rd()} << 32) ^ rd() ^
           static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    k[1] = (uint64_t{rd()} << 32) ^ rd() ^ reinterpret_cast<uintptr_t>(&k);
  }
  return SipKeys{k[0], k[1]};
}

struct ThreadMapKeys {
  bool ready = false;
  SipKeys keys;
};
thread_local ThreadMapKeys tl_map_keys;

}  // namespace map_keys_impl

SipKeys next_map_keys() {
  map_keys_impl::ThreadMapKeys& t = map_keys_impl::tl_map_keys;
  if (!t.ready) {
    t.keys = map_keys_impl::draw_thread_keys();
    t.ready = true;
  }
  SipKeys out = t.keys;
  t.keys.k0 += 1;
  return out;
}

}  // namespace velmor::engine
