// scope_write_generation: a process-wide counter that every StoreScope increments, whichever
// way it stores. A broadcast compares it before and after a callback to learn whether the
// callback assigned any scope name; it only grows.
#pragma once

#include <atomic>
#include <cstdint>

namespace velmor::vm {

inline std::atomic<uint64_t> scope_write_generation{0};

inline void note_scope_write() { scope_write_generation.fetch_add(1, std::memory_order_relaxed); }

}  // namespace velmor::vm
