// The broadcast and ND instructions: Broadcast (element-wise operators, with a native path for
// Velmor functions), NdRecursion and NdMap (the `~~` and `~>` operators through the host) and
// NdEmptyTopos. Each pops its operands, releases them after the work and pushes one result.
#pragma once

#include <cstdint>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

tl::expected<void, VMError> broadcast_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
tl::expected<void, VMError> nd_recursion_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
tl::expected<void, VMError> nd_map_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
tl::expected<void, VMError> nd_empty_topos_instruction(VM& vm, Frame& frame);

// The process-wide counters of the native broadcast: (maps, filters).
std::pair<uint64_t, uint64_t> broadcast_fast_path_hits();

}  // namespace velmor::vm
