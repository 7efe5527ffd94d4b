// MakeEnum and MakeUnion: enum and union declarations. An enum interns its qualified variant
// names and binds a VelmorEnumType to its name; a union registers a struct type per variant
// with fields, interns the unit variants, builds its VelmorUnionType and binds it. Both push
// nil.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

tl::expected<void, VMError> make_enum_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
tl::expected<void, VMError> make_union_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);

}  // namespace velmor::vm
