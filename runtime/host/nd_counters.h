// The process-wide counters of the broadcast and ND engine that the `_debug_*` module functions
// read: the VM's native broadcast maps and filters, and the process-mode ND batches that reached
// the worker pool. They only grow; updates and reads are atomic.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmor::host {

inline std::atomic<uint64_t> g_native_broadcast_maps{0};
inline std::atomic<uint64_t> g_native_broadcast_filters{0};
inline std::atomic<uint64_t> g_nd_native_batch_attempts{0};

}  // namespace velmor::host
