// refresh_locals_from_globals: after a callback that may have stored into scopes (a Python call,
// a broadcast, an ND operator), the running frame's locals that mirror global names are read
// again from the host, so module code sees what the callback wrote. Costs one counter
// comparison when no scope store happened during the callback.
#pragma once

#include <cstdint>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/vm/scope_write_generation.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// The generation to hand to refresh_locals_from_globals, read before the callback.
inline uint64_t read_scope_write_generation() { return scope_write_generation.load(std::memory_order_relaxed); }

void refresh_locals_from_globals(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t generation);

}  // namespace velmor::vm
