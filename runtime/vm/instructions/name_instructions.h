// The instructions that reach values by name: LoadScope (closure scopes, the VM's globals
// table, the host), StoreScope (local slot, globals table, closure scope or host), LoadGlobal,
// and the copy of module-level locals into the globals table when the outermost frame halts.
// Where a name is searched and where a stored name lands is decided here and nowhere else.
//
// Called from the dispatch loop with the frame's `ip` already past the instruction; they push
// nothing themselves and release every value they consume, on success and on failure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "runtime/frames/frame.h"
#include "runtime/frames/native_scope.h"
#include "runtime/host/host_ops.h"
#include "runtime/host/vm_host.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_error.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

namespace name_cache_detail {

// The VM's name-cache entry of one name of one code object.
inline NameCacheEntry& entry_for(VM& vm, const CodeObject* code, uint32_t name_index) {
  const uintptr_t h = (reinterpret_cast<uintptr_t>(code) >> 4) ^ (uintptr_t{name_index} * 0x9E3779B1u);
  return vm.name_cache[(h ^ (h >> 11)) & (kNameCacheSize - 1)];
}

// Names are short: compared inline rather than through a call of memcmp.
inline bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// `n` bytes at `p` (at most 8) as one word, for stored_name_is.
template <std::size_t n>
inline uint64_t name_bytes(const char* p) {
  uint64_t word = 0;
  std::memcpy(&word, p, n);
  return word;
}

// same_name for the remembered stores, a word at a time (the last word, and the last half-word
// of a name of 4 to 7 bytes, overlapping the one before). Kept apart from same_name, which the
// dispatch loop inlines: the longer compare there tips its register allocation (JIT-on build
// 5,219 -> 6,390 stack references).
inline bool stored_name_is(std::string_view a, std::string_view b) {
  const std::size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  if (n >= 8) {
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if (name_bytes<8>(p + i) != name_bytes<8>(q + i)) return false;
    return name_bytes<8>(p + n - 8) == name_bytes<8>(q + n - 8);
  }
  if (n >= 4) return name_bytes<4>(p) == name_bytes<4>(q) && name_bytes<4>(p + n - 4) == name_bytes<4>(q + n - 4);
  for (std::size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace name_cache_detail

// A function's read of its own name, as the VM last made it in this scope (SelfReadEntry):
// the cell bound then, upgraded. The commonest LoadScope of a recursive function; it checks
// what load_scope_from_code checks, with the binding's cell read from the entry. True with a
// new reference in `out`; false leaves everything to the callers below.
inline bool load_scope_self(VM& vm, const Frame& frame, uint32_t name_index, Value& out) {
  const NativeScope* scope = frame.closure.get();
  if (!scope) return false;
  const SelfReadEntry& entry = vm.self_reads[name_index & (kSelfReadCacheSize - 1)];
  if (entry.scope_stamp != scope->stamp || entry.name_index != name_index ||
      entry.code_serial != frame.code->serial.value())
    return false;
  FuncSlot* const slot = entry.slot;
  if (frame.super_proxy() || scope->self_flag.has_writer() || !upgrade_cell(slot)) return false;
  // closure_value's word, made here without a call (a cell's address is 8-aligned, below 2^47).
  out = Value{word::base_word(static_cast<unsigned>(Tag::Closure)) | reinterpret_cast<uintptr_t>(slot)};
  return true;
}

// A closure-scope name read as the code object remembers it: the frame's scope shows the stamp
// the name was found under, so the entry at the remembered position is the one found then (a
// function calling itself, a closure reading what it captured). A binding is also read from
// another scope (one made afresh by the same code) when the entry at that position has the name
// and no self-binding comes first: names are unique in a table, so the lookup would find that
// entry too. True with a new reference in `out`; false leaves everything to the callers below.
// A self-binding found is remembered for load_scope_self.
inline bool load_scope_from_code(VM& vm, const Frame& frame, uint32_t name_index, Value& out) {
  const NativeScope* scope = frame.closure.get();
  if (!scope) return false;
  const uint64_t word = frame.code->name_reads.word(name_index);
  if (word == 0 || frame.super_proxy()) return false;
  const bool same_scope = NameReadCache::stamp_of(word) == scope->stamp;
  const uint32_t position = NameReadCache::position_of(word);
  if (NameReadCache::is_self(word)) {
    if (!same_scope || scope->self_flag.has_writer()) return false;
    const auto& entries = scope->self_bindings.values_container();
    if (position >= entries.size()) return false;
    FuncSlot* slot = entries[position].second.peek();
    if (!slot || !upgrade_cell(slot)) return false;
    vm.self_reads[name_index & (kSelfReadCacheSize - 1)] =
        SelfReadEntry{scope->stamp, frame.code->serial.value(), slot, name_index};
    out = closure_value(slot);
    return true;
  }
  if (scope->bindings_flag.has_writer()) return false;
  const auto& entries = scope->bindings.values_container();
  if (position >= entries.size()) return false;
  const auto& [key, v] = entries[position];
  if (v.is_nil()) return false;
  // A remembered word names a name of the code (remember checks the index).
  if (!same_scope &&
      (!scope->self_bindings.empty() || !name_cache_detail::same_name(key, frame.code->names[name_index])))
    return false;
  out = clone_value(v);
  return true;
}

// The place of a VM global or a host global (a builtin, a module-level function) that the
// name cache remembers for this read, when the entry still holds: the same code and scope (so
// the scope still lacks the name) under the same names epoch (so no map between has gained it,
// and the place is still the entry's). Null when in any doubt.
inline const Value* remembered_global_place(VM& vm, const Frame& frame, const host::HostHandle& host,
                                            uint32_t name_index) {
  const CodeObject* code = frame.code.get();
  const NameCacheEntry& entry = name_cache_detail::entry_for(vm, code, name_index);
  const NativeScope* scope = frame.closure.get();
  if (!entry.value || entry.code_serial != code->serial.value() || entry.name_index != name_index ||
      entry.scope_stamp != (scope ? scope->stamp : 0) || entry.names_epoch != host::current_names_epoch())
    return nullptr;
  // Without a scope, a host global is the standalone host's: the same map as then.
  if (!scope && entry.where == NameCacheWhere::HostGlobal &&
      (host.ops != &host::VMHost::kOps ||
       static_cast<const host::VMHost*>(host.self)->globals.get() != entry.host_globals))
    return nullptr;
  return entry.value;
}

// The hits LoadScope sees most after the code's own reads and the places of globals (above),
// read without a call: a function calling itself, a closure reading what it captured (also in
// a scope made afresh from the same code). True with
// a new reference in `out`; false leaves everything, including any doubt, to load_scope. The
// conditions are those of load_scope's own cache reads.
inline bool load_scope_remembered(VM& vm, const Frame& frame, uint32_t name_index, Value& out) {
  const CodeObject* code = frame.code.get();
  const NameCacheEntry& entry = name_cache_detail::entry_for(vm, code, name_index);
  const NativeScope* scope = frame.closure.get();
  // A global's place that remembered_global_place refused is renewed by load_scope.
  if (entry.value) return false;
  if (!scope || entry.code != code || entry.name_index != name_index || name_index >= code->names.size() ||
      frame.super_proxy())
    return false;
  const std::string& name = code->names[name_index];
  switch (entry.where) {
    case NameCacheWhere::SelfBinding: {
      const auto& entries = scope->self_bindings.values_container();
      if (entry.position >= entries.size() || scope->self_flag.has_writer()) return false;
      const auto& [key, cell] = entries[entry.position];
      // The scope the entry was made in, unchanged since (a function calling itself): the
      // binding there is the one found then, so its name needs no second look.
      if (!cell || (entry.scope_stamp != scope->stamp && !name_cache_detail::same_name(key, name))) return false;
      FuncSlot* slot = cell.peek();
      if (!upgrade_cell(slot)) return false;
      out = closure_value(slot);
      return true;
    }
    case NameCacheWhere::Binding: {
      if (entry.scope_stamp != scope->stamp && !scope->self_bindings.empty()) return false;
      const auto& entries = scope->bindings.values_container();
      if (entry.position >= entries.size() || scope->bindings_flag.has_writer()) return false;
      const auto& [key, v] = entries[entry.position];
      if (v.is_nil() || !name_cache_detail::same_name(key, name)) return false;
      out = clone_value(v);
      return true;
    }
    default: return false;
  }
}

// LoadScope, LoadLocal `slot`, Call 1 run as one step: `len(x)` where the name's remembered
// place holds the builtin `len` (`function`, the word there) and the local an exact str, list,
// tuple, dict or set, whose size is read in place (what the call would give, with no table
// reference taken). Counts the two instructions after LoadScope; false (nothing done) in every
// other case, or when they would reach the interrupt poll.
bool builtin_len_of_local(VM& vm, Frame& frame, Value function, uint32_t slot);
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
