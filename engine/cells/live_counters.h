// Process-wide counts of live cells and instance slots, read by the leak checks
// (`_debug_live_counts`). Each library that builds the engine in keeps its own counts.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmor {

inline std::atomic<uint64_t> live_bigint_count{0};
inline std::atomic<uint64_t> live_complex_count{0};
inline std::atomic<uint64_t> live_struct_slot_count{0};
inline std::atomic<uint64_t> live_func_slot_count{0};

}  // namespace velmor
