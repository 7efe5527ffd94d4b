// Name reads that adapt to a global binding (core/vm/adaptive_forms.h). A LoadScope of the VM's
// copy that has found a few times that its name is bound neither in the frame's scope chain
// nor anywhere before the VM's globals table or the Globals map that ends the chain (a global
// function called from a loop, a builtin, a module constant) becomes LoadScopeGlobal: the
// entry keeps the place of the bound value, the names epoch then (host::current_names_epoch,
// which grows whenever any globals map or scope table gains or loses a name, a new global that
// shadows a builtin and a delete included) and what fixes the chain (the scope's stamp, or
// for a frame without a scope the standalone host's map). While all of it holds, the place
// still holds the name's current value: a store replaces the value where it stands, so a
// rebound global needs no new lookup. Anything else (another scope, a name added or removed
// anywhere, another host) runs the generic LoadScope, which also reports the NameError.
// Nothing here allocates, hashes a name or calls anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vm/inline_cache.h"
#include "runtime/code/code_object.h"
#include "runtime/frames/frame.h"
#include "runtime/frames/native_scope.h"
#include "runtime/host/host_ops.h"
#include "runtime/host/vm_host.h"
#include "runtime/value/globals.h"
#include "runtime/value/value.h"
#include "runtime/vm/vm.h"

namespace velmor::vm::adaptive {

// The entry's flags: the place is in the VM's globals table (else in a Globals map); the frame
// had a closure scope, whose stamp the entry keeps (else the standalone host's map, or nothing);
// above them, the index of the VM's name-cache entry that remembered the place.
inline constexpr uint16_t kGlobalInVmTable = 1;
inline constexpr uint16_t kGlobalScoped = 2;
inline constexpr unsigned kGlobalCacheIndexShift = 2;
static_assert(kNameCacheSize <= (1u << (16 - kGlobalCacheIndexShift)), "a name-cache index must fit the flags");

namespace global_load_detail {

inline uint64_t owner_of(const InlineCache& entry) { return (uint64_t{entry.slot} << 32) | entry.kind; }

// The Globals map a frame without a scope reads after the VM's table, as a number (0: none).
inline uint64_t standalone_map_of(const host::HostHandle& host) {
  if (!host || host.ops != &host::VMHost::kOps) return 0;
  return reinterpret_cast<uintptr_t>(static_cast<const host::VMHost*>(host.self)->globals.get());
}

}  // namespace global_load_detail

// The generic LoadScope at index `at` of the copy of `code` read `name_index` from the place
// the VM's name cache remembered for it (remembered_global_place): counts it and adapts the
// instruction when its turn has come.
void adapt_global_load(VM& vm, const CodeObject& code, std::size_t at, const Frame& frame,
                       const host::HostHandle& host, uint32_t name_index, const Value* place);

// The place LoadScopeGlobal reads, when its entry still holds for this frame; null otherwise.
inline const Value* global_place(const VM& vm, const Frame& frame, const host::HostHandle& host,
                                 const InlineCache& entry) {
  if (entry.version != host::current_names_epoch()) return nullptr;
  const NativeScope* scope = frame.closure.get();
  uint64_t owner = 0;
  if (scope) {
    if (!(entry.flags & kGlobalScoped)) return nullptr;
    owner = scope->stamp;
  } else {
    if (entry.flags & kGlobalScoped) return nullptr;
    if (!(entry.flags & kGlobalInVmTable)) owner = global_load_detail::standalone_map_of(host);
  }
  if (owner != global_load_detail::owner_of(entry)) return nullptr;
  const Value* place = reinterpret_cast<const Value*>(entry.key);
  // The place is this VM's to read only while the VM's own name cache remembers it under this
  // epoch: another VM may run the same code under the same epoch, with a globals table of its
  // own (which may also shadow a host global).
  const NameCacheEntry& known = vm.name_cache[entry.flags >> kGlobalCacheIndexShift];
  if (known.value != place || known.names_epoch != entry.version) return nullptr;
  return place;
}

}  // namespace velmor::vm::adaptive
