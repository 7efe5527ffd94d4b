// MakeStruct and MakeTrait: a struct or trait declaration, compiled into one tuple constant and
// the field defaults on the operand stack, becomes a registered type. A struct resolves its
// bases through C3, takes the fields and methods it inherits and those of its traits, checks
// its abstract members, is registered in the VM's struct registry and is bound to its name as
// a VelmorStructType. A trait is published in the global `__traits__` and stored in the VM's
// trait registry. Both push nil.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

tl::expected<void, VMError> make_struct_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);
tl::expected<void, VMError> make_trait_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg);

// Builds the VelmorStructType of a registered type and binds it as the global `name`.
tl::expected<void, VMError> bind_struct_type(VM& vm, const host::HostHandle& host, uint32_t type_id,
                                             std::string_view name);


}  // namespace velmor::vm
