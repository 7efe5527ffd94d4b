// The adaptation of name reads to global bindings; the form itself is an arm of the dispatch
// loop (arm_LoadScopeGlobal).
#include "runtime/vm/adaptive/global_load_sites.h"

#include "core/vm/adaptive_forms.h"
#include "runtime/vm/instructions/name_instructions.h"

namespace velmor::vm::adaptive {

void adapt_global_load(VM& vm, const CodeObject& code, std::size_t at, const Frame& frame,
                       const host::HostHandle& host, uint32_t name_index, const Value* place) {
  InlineCache* caches = code.run_bytecode.caches();
  if (!caches || at >= code.bytecode.size()) return;
  const OpCode op = code.run_bytecode.get()[at].op;
  constexpr OpCode kForm = adaptive_opcode(AdaptiveForm::LoadScopeGlobal);
  if (op != OpCode::LoadScope && op != kForm) return;
  InlineCache& entry = caches[at];
  // Only the generic instruction counts. The form gets here when its guard failed and the
  // generic road found a remembered place all the same (a name added or removed elsewhere moved
  // the epoch, the scope changed): the entry is renewed for the new place.
  if (op == OpCode::LoadScope && !entry.count_down()) return;
  // What the name cache knows of the place just read (remembered_global_place checked it).
  const NameCacheEntry& found = name_cache_detail::entry_for(vm, &code, name_index);
  const NativeScope* scope = frame.closure.get();
  uint64_t owner = 0;
  uint16_t flags = 0;
  if (found.value != place || (found.where != NameCacheWhere::Global && found.where != NameCacheWhere::HostGlobal)) {
    if (op == OpCode::LoadScope) entry.wait();
    return;
  }
  if (found.where == NameCacheWhere::Global) flags |= kGlobalInVmTable;
  if (scope) {
    flags |= kGlobalScoped;
    owner = scope->stamp;
  } else if (found.where == NameCacheWhere::HostGlobal) {
    owner = global_load_detail::standalone_map_of(host);
    if (owner == 0) {
      if (op == OpCode::LoadScope) entry.wait();
      return;
    }
  }
  entry.key = reinterpret_cast<uintptr_t>(place);
  entry.version = found.names_epoch;
  entry.kind = static_cast<uint32_t>(owner);
  entry.slot = static_cast<uint32_t>(owner >> 32);
  entry.flags = static_cast<uint16_t>(flags | (static_cast<unsigned>(&found - &vm.name_cache[0]) << kGlobalCacheIndexShift));
  entry.adapted();
  if (op == OpCode::LoadScope) code.run_bytecode.rewrite(at, kForm);
}

}  // namespace velmor::vm::adaptive
