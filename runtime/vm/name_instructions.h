// The instructions that reach values by name: LoadScope (closure scopes, the VM's globals
// table, the host), StoreScope (local slot, globals table, closure scope or host), LoadGlobal,
// and the copy of module-level locals into the globals table when the outermost frame halts.
// Where a name is searched and where a stored name lands is decided here and nowhere else.
//
// Called from the dispatch loop with the frame's `ip` already past the instruction; they push
// nothing themselves and release every value they consume, on success and on failure.
#pragma once

#include <cstdint>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// The value of the name at `name_index` of the code's names, as a new reference.
tl::expected<Value, VMError> load_scope(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t name_index);
// Pops the value and stores it under the name at `name_index`.
tl::expected<void, VMError> store_scope(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t name_index);
// The globals table, then the host; closure scopes are not consulted.
tl::expected<Value, VMError> load_global(VM& vm, const Frame& frame, const host::HostHandle& host,
                                         uint32_t name_index);
// Halt of the outermost frame: every slotmap name that the globals table already holds takes
// the current value of its local (unset and unbound-marker locals are skipped).
void copy_module_locals_to_globals(VM& vm, const Frame& frame);

}  // namespace velmor::vm
