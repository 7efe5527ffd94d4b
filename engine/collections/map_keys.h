// Per-map SipHash keys. Each thread draws two random 64-bit keys from the operating system
// once; every new map takes the thread's current pair and then bumps the first key, so no two
// maps of a thread share keys and iteration order never leaks hash values (maps iterate in
// insertion order anyway).
#pragma once

#include "engine/siphash.h"

namespace velmor::engine {

SipKeys next_map_keys();

}  // namespace velmor::engine
