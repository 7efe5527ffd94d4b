#include "runtime/vm/instructions/name_instructions.h"

#include <Python.h>
#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "runtime/frames/native_scope.h"
#include "runtime/host/vm_host.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/calls/builtin_len.h"
#include "runtime/vm/dispatch_loop.h"
#include "runtime/vm/scope_write_generation.h"
#include "runtime/vm/vm_messages.h"
#include "tools/suggest/did_you_mean.h"

namespace velmor::vm {
namespace {

tl::expected<std::string_view, VMError> scope_name_at(const Frame& frame, uint32_t index) {
  const std::vector<std::string>& names = frame.code->names;
  if (index >= names.size())
    return tl::unexpected(
        VMError::runtime_error(fmt::format(msg::kInvalidNameIndex, index, names.size())));
  return std::string_view(names[index]);
}

// Gives back what a displaced word owns; the numbers a global most often holds own nothing and
// cost only the test.
inline void release_displaced(VM& vm, Value v) {
  if (value_detail::owns_reference(v)) release_vm_value(vm, v);
}

// A copy of a VM global, with the entry's position in the table's insertion order.
std::optional<Value> vm_global_at(const VM& vm, std::string_view name, uint32_t& position) {
  auto it = vm.globals.find(name);
  if (it == vm.globals.end()) return std::nullopt;
  position = static_cast<uint32_t>(it - vm.globals.begin());
  return clone_value(it->second);
}

// ---- The name cache ---------------------------------------------------------------------
// A hit must give what the full lookup would. The full lookup searches the frame's own scope
// (self-bindings, then bindings), the parent scopes, the VM's globals table, then the Globals
// map or dict that ends the chain, then the host. So an entry is trusted when:
// - SelfBinding: the self-binding at the position has the name and its closure still lives
//   (self-bindings are searched first; any scope of the code will do); in the scope the entry
//   was made in, still showing its stamp, the name is not compared again;
// - Binding: the binding at the position has the name and a value, and no self-binding of the
//   scope has the name (the scope is the one the entry was made with, or it is scanned);
// - Global: no scope lies between the frame's own and the globals table, the frame's scope
//   does not bind the name, and the table's entry at the position has the name;
// - HostGlobal: as Global, and besides the names epoch and the size of the VM's globals table
//   are those the entry was made under (so the table has not gained the name) and the Globals
//   map at the chain's end is the same one, with the name at the position.
// Every hit compares the entry's key with the name, so a moved or reused entry misses.

NameCacheEntry& name_cache_entry(VM& vm, const CodeObject* code, uint32_t name_index) {
  return name_cache_detail::entry_for(vm, code, name_index);
}

using name_cache_detail::same_name;

bool globals_follow_scope(const NativeScope* scope) {
  return !scope || scope->parent.kind != ScopeParentKind::Scope;
}

// Scopes with at most this many names are scanned to learn that they lack one.
constexpr std::size_t kScanLimit = 8;

template <class Map>
bool map_lacks(const Map& map, std::string_view name) {
  for (const auto& [key, v] : map.values_container())
    if (same_name(key, name)) return false;
  return true;
}

// Whether the scope binds the name neither weakly nor strongly (a nil binding counts as a
// binding here): known without looking while it shows the stamp the entry was made under,
// else learnt by scanning a small scope. A large changed scope answers no.
bool scope_lacks(const NativeScope& scope, uint64_t entry_stamp, std::string_view name) {
  if (scope.stamp == entry_stamp) return true;
  if (scope.bindings.size() + scope.self_bindings.size() > kScanLimit) return false;
  if (scope.bindings_flag.has_writer() || scope.self_flag.has_writer()) return false;
  return map_lacks(scope.self_bindings, name) && map_lacks(scope.bindings, name);
}

// The Globals map of a standalone host: what a frame without a closure scope reads after the
// VM's globals table. Null for any other host.
host::Globals* standalone_host_globals(const host::HostHandle& host) {
  if (!host || host.ops != &host::VMHost::kOps) return nullptr;
  return static_cast<const host::VMHost*>(host.self)->globals.get();
}

// A Global or HostGlobal entry just made or confirmed for the scope stamp `stamp`: the bound
// value's place, for load_scope_remembered to read while the names epoch stays.
void remember_place(NameCacheEntry& entry, const CodeObject* code, uint64_t stamp, const Value* place) {
  // `super` means the frame's proxy where it has one, which the place does not ask about.
  if (code->names[entry.name_index] == msg::kSuperName) {
    entry.value = nullptr;
    return;
  }
  entry.scope_stamp = stamp;
  entry.names_epoch = host::current_names_epoch();
  entry.code_serial = code->serial.value();
  entry.value = place;
}

const Value* vm_global_place(const VM& vm, uint32_t position) {
  return &vm.globals.values_container()[position].second;
}

// A hit of a Global or HostGlobal entry also renews the entry's place (see remember_place).
std::optional<Value> cached_lookup(const VM& vm, NameCacheEntry& entry, const CodeObject* code, const NativeScope* scope,
                                   const host::Globals* host_globals, std::string_view name) {
  switch (entry.where) {
    case NameCacheWhere::SelfBinding: {
      if (!scope) return std::nullopt;
      const auto& entries = scope->self_bindings.values_container();
      if (entry.position >= entries.size() || scope->self_flag.has_writer()) return std::nullopt;
      const auto& [key, cell] = entries[entry.position];
      if (!same_name(key, name) || !cell) return std::nullopt;
      FuncSlot* slot = cell.peek();
      if (!upgrade_cell(slot)) return std::nullopt;
      return closure_value(slot);
    }
    case NameCacheWhere::Binding: {
      if (!scope) return std::nullopt;
      const auto& entries = scope->bindings.values_container();
      if (entry.position >= entries.size() || scope->bindings_flag.has_writer()) return std::nullopt;
      const auto& [key, v] = entries[entry.position];
      if (!same_name(key, name) || v.is_nil()) return std::nullopt;
      if (scope->stamp != entry.scope_stamp && !scope->self_bindings.empty()) {
        if (scope->self_bindings.size() > kScanLimit || scope->self_flag.has_writer() ||
            !map_lacks(scope->self_bindings, name))
          return std::nullopt;
      }
      return clone_value(v);
    }
    case NameCacheWhere::Global: {
      if (!globals_follow_scope(scope)) return std::nullopt;
      if (scope && !scope_lacks(*scope, entry.scope_stamp, name)) return std::nullopt;
      const auto& entries = vm.globals.values_container();
      if (entry.position >= entries.size()) return std::nullopt;
      const auto& [key, v] = entries[entry.position];
      if (!same_name(key, name)) return std::nullopt;
      remember_place(entry, code, scope ? scope->stamp : 0, &v);
      return clone_value(v);
    }
    case NameCacheWhere::HostGlobal: {
      const host::Globals* globals = host_globals;
      if (scope) globals = scope->parent.kind == ScopeParentKind::Globals ? scope->parent.globals.get() : nullptr;
      if (!globals || globals != entry.host_globals) return std::nullopt;
      if (entry.names_epoch != host::current_names_epoch() || vm.globals.size() != entry.vm_globals_size)
        return std::nullopt;
      if (scope && !scope_lacks(*scope, entry.scope_stamp, name)) return std::nullopt;
      std::optional<host::Globals::Reader> reader = globals->try_read();
      if (!reader || entry.position >= reader->size()) return std::nullopt;
      const auto& [key, v] = *(reader->begin() + static_cast<std::ptrdiff_t>(entry.position));
      if (!same_name(key, name)) return std::nullopt;
      remember_place(entry, code, scope ? scope->stamp : 0, &v);
      return clone_value(v);
    }
    case NameCacheWhere::None: break;
  }
  return std::nullopt;
}

void remember(NameCacheEntry& entry, const CodeObject* code, uint32_t name_index, uint64_t stamp,
              NameCacheWhere where, uint32_t position) {
  entry.code = code;
  entry.scope_stamp = stamp;
  entry.name_index = name_index;
  entry.position = position;
  entry.where = where;
  entry.value = nullptr;
}


// A name found in the Globals map that ends the scope's chain (or, without a scope, in the
// standalone host's map), remembered as HostGlobal.
std::optional<Value> host_globals_lookup(VM& vm, NameCacheEntry& entry, const CodeObject* code, uint32_t name_index,
                                         const host::Globals& globals, uint64_t stamp, std::string_view name) {
  std::optional<Value> found;
  std::optional<std::size_t> position;
  const Value* place = nullptr;
  {
    host::Globals::Reader reader = globals.read();
    position = reader.position_of(name);
    if (!position) return std::nullopt;
    place = &(reader.begin() + static_cast<std::ptrdiff_t>(*position))->second;
    found = clone_value(*place);
  }
  remember(entry, code, name_index, stamp, NameCacheWhere::HostGlobal, static_cast<uint32_t>(*position));
  entry.vm_globals_size = vm.globals.size();
  entry.host_globals = &globals;
  remember_place(entry, code, stamp, place);
  return found;
}

// Inserts at the end or replaces in place; `value` is a reference the table takes over.
void set_vm_global(VM& vm, std::string_view name, Value value) {
  note_global_written_above(vm, name);
  auto it = vm.globals.find(name);
  if (it == vm.globals.end()) {
    vm.globals.emplace(std::string(name), value);
    host::note_names_changed();
    return;
  }
  Value old = it->second;
  it.value() = value;
  release_vm_value(vm, old);
}

// ---- The undefined-name error ---------------------------------------------------------

inline bool holds_value(Value v) { return v != kNil && v != kUnboundMarker; }

// The names in reach, as views into the tables they come from or into `owned` (names read
// from Python objects); a deque, so the views stay valid as it grows.
struct NameCandidates {
  std::vector<std::string_view> names;
  std::deque<std::string> owned;

  void add_keys(PyObject* dict) {
    if (!dict || !PyDict_Check(dict)) return;
    PyObject* key = nullptr;
    PyObject* value = nullptr;
    for (Py_ssize_t pos = 0; PyDict_Next(dict, &pos, &key, &value);) {
      Py_ssize_t size = 0;
      const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &size) : nullptr;
      if (!text) {
        PyErr_Clear();
        continue;
      }
      names.push_back(owned.emplace_back(text, static_cast<std::size_t>(size)));
    }
  }

  void add_globals(const host::Globals& globals) {
    std::optional<host::Globals::Reader> reader = globals.try_read();
    if (!reader) return;  // being written: its names are not offered
    for (const auto& [name, value] : *reader) names.push_back(owned.emplace_back(name));
  }
};

void add_scope_chain(NameCandidates& c, const NativeScope* scope) {
  // Along the parents in a loop: a chain of any length.
  while (scope) {
    for (const auto& [name, value] : scope->bindings.values_container())
      if (holds_value(value)) c.names.push_back(name);
    for (const auto& [name, cell] : scope->self_bindings.values_container()) c.names.push_back(name);
    switch (scope->parent.kind) {
      case ScopeParentKind::Scope:
        scope = scope->parent.scope.get();
        continue;
      case ScopeParentKind::Dict:
        c.add_keys(scope->parent.dict.get());
        break;
      case ScopeParentKind::Globals:
        if (scope->parent.globals) c.add_globals(*scope->parent.globals);
        break;
      case ScopeParentKind::None:
        break;
    }
    return;
  }
}

void add_host_globals(NameCandidates& c, const host::HostHandle& host) {
  if (!host) return;
  if (host.ops == &host::VMHost::kOps) {
    if (const host::VMHost* own = static_cast<const host::VMHost*>(host.self); own->globals)
      c.add_globals(*own->globals);
    return;
  }
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) {
    PyErr_Clear();
    return;
  }
  if (host.merge_globals_into(dict.get())) c.add_keys(dict.get());
  PyErr_Clear();
}

// The NameError of a name that no lookup found: it offers the closest of the names in reach of
// the failed lookup (the frame's bound locals, its scope chain, the VM's globals, the host's
// globals and the builtins), or is the bare error when none is close. The names are gathered
// only here, when the error is made: lookups that succeed never pay for it.
VMError undefined_name_error(const VM& vm, const Frame& frame, const host::HostHandle& host, std::string_view name) {
  NameCandidates c;
  if (const CodeObject* code = frame.code.get()) {
    const std::size_t n = std::min(code->varnames.size(), frame.locals.size());
    for (std::size_t i = 0; i < n; ++i)
      if (holds_value(frame.locals[i])) c.names.push_back(code->varnames[i]);
  }
  add_scope_chain(c, frame.closure.get());
  for (const auto& [global, value] : vm.globals) c.names.push_back(global);
  add_host_globals(c, host);
  c.add_keys(PyEval_GetBuiltins());
  std::vector<std::string> close =
      tools::suggest_similar(name, c.names, tools::kSuggestionCount, tools::kSuggestionThreshold);
  if (std::optional<std::string> hint = tools::format_suggestion(close))
    return VMError::name_error(fmt::format(msg::kNameNotDefinedHint, name, *hint));
  return VMError::name_error(std::string(name));
}

// Host lookup, then the name error (with a close name in reach of the frame, if any).
tl::expected<Value, VMError> host_global_or_name_error(const VM& vm, const Frame& frame,
                                                       const host::HostHandle& host, std::string_view name) {
  host::HostResult<std::optional<Value>> found = host.get_global(name);
  if (!found) return tl::unexpected(std::move(found.error()));
  if (*found) return **found;
  return tl::unexpected(undefined_name_error(vm, frame, host, name));
}

std::optional<uint64_t> local_slot_of(const Frame& frame, std::string_view name) {
  const SlotMap& slots = frame.code->slotmap;
  auto it = slots.find(name);
  if (it == slots.end()) return std::nullopt;
  return it->second;
}

// ---- The store cache --------------------------------------------------------------------
// Module-level code stores a name into its local slot, the VM's globals table and the host (the
// full path below). Without a closure scope nothing else decides where the name lands, so the
// slot (fixed by the code's slot map) and the table position are remembered per code and name.

StoreCacheEntry& store_cache_entry(VM& vm, const CodeObject* code, uint32_t name_index) {
  const uintptr_t h = (reinterpret_cast<uintptr_t>(code) >> 4) ^ (uintptr_t{name_index} * 0x9E3779B1u);
  return vm.store_cache[(h ^ (h >> 7)) & (kStoreCacheSize - 1)];
}

// The value bound to `name` in the Globals map replaced by a copy of `value` when the entry at
// `position` has the name; none (nothing done) otherwise. Borrows the map as the host's own
// set_global does (a conflicting borrow is the same internal error).
std::optional<Value> exchange_host_global(host::Globals& globals, uint32_t position, std::string_view name, Value value) {
  host::Globals::Writer writer = globals.write();
  if (position >= writer.size()) return std::nullopt;
  auto it = writer.begin() + static_cast<std::ptrdiff_t>(position);
  if (!name_cache_detail::stored_name_is(it->first, name)) return std::nullopt;
  // The map's values may change in place (only their keys may not): the writer's view is a
  // read-only one, the entry itself is not.
  Value& bound = const_cast<Value&>(it->second);
  return std::exchange(bound, clone_value(value));
}

// After a store through the host: where the standalone host's map has the name now.
void remember_host_position(VM& vm, const Frame& frame, uint32_t name_index, const host::HostHandle& host) {
  host::Globals* globals = standalone_host_globals(host);
  if (!globals) return;
  StoreCacheEntry& entry = store_cache_entry(vm, frame.code.get(), name_index);
  if (entry.code.get() != frame.code.get() || entry.name_index != name_index) return;
  std::optional<std::size_t> position = globals->read().position_of(frame.code->names[name_index]);
  if (!position || *position > UINT32_MAX) return;
  entry.host_globals = globals;
  entry.host_position = static_cast<uint32_t>(*position);
}

// The full path's effects for a slot-held name the globals table has at a known position; false
// (nothing done) when the entry does not fit the frame.
tl::expected<bool, VMError> store_remembered(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t name_index) {
  const CodeObject* code = frame.code.get();
  const StoreCacheEntry& entry = store_cache_entry(vm, code, name_index);
  if (entry.code.get() != code || entry.name_index != name_index || frame.stack.empty() ||
      entry.slot >= frame.locals.size())
    return false;
  const std::string_view name = code->names[name_index];
  if (entry.position >= vm.globals.size()) return false;
  auto it = vm.globals.begin() + static_cast<std::ptrdiff_t>(entry.position);
  if (!name_cache_detail::stored_name_is(it->first, name)) return false;
  const Value value = frame.stack.back();
  frame.stack.pop_back();
  const Value old_local = std::exchange(frame.locals[entry.slot], value);
  note_global_written_above(vm, name);
  const Value old_global = std::exchange(it.value(), clone_value(value));
  // Both replaced before either release, which may run Python code that changes the table.
  release_displaced(vm, old_local);
  release_displaced(vm, old_global);
  note_scope_write();
  if (host::Globals* globals = standalone_host_globals(host); globals && globals == entry.host_globals) {
    // What the host's set_global does, at the entry found the last time.
    if (std::optional<Value> displaced = exchange_host_global(*globals, entry.host_position, name, value)) {
      release_displaced(vm, *displaced);
      return true;
    }
  }
  host::HostResult<std::optional<Value>> displaced = host.set_global(name, value);
  if (!displaced) return tl::unexpected(std::move(displaced.error()));
  if (*displaced) release_vm_value(vm, **displaced);
  remember_host_position(vm, frame, name_index, host);
  return true;
}

void remember_store(VM& vm, const Frame& frame, uint32_t name_index, uint64_t slot) {
  auto it = vm.globals.find(frame.code->names[name_index]);
  if (it == vm.globals.end()) return;
  StoreCacheEntry& entry = store_cache_entry(vm, frame.code.get(), name_index);
  if (entry.code.get() != frame.code.get()) entry.code = frame.code;
  entry.name_index = name_index;
  entry.position = static_cast<uint32_t>(it - vm.globals.begin());
  entry.slot = slot;
  entry.host_globals = nullptr;
}

}  // namespace

bool builtin_len_of_local(VM& vm, Frame& frame, Value function_word, uint32_t slot) {
  if ((vm.instruction_count & kInterruptPollMask) + 2 > kInterruptPollMask || slot >= frame.locals.size())
    return false;
  const Value arg = frame.locals[slot];
  if (!arg.is(Tag::Handle) || !function_word.is(Tag::Handle)) return false;
  PyObject* const len_function = builtin_len_function();
  Py_ssize_t size = 0;
  {
    ObjectTable::Visit visit(object_table());
    PyObject* const function = visit.borrow(function_word.index());
    if (!function || function != len_function) return false;
    PyObject* const object = visit.borrow(arg.index());
    if (!object) return false;
    if (!exact_container_size(object, size)) return false;
  }
  vm.instruction_count += 2;
  frame.stack.push_back(value_from_int(static_cast<int64_t>(size)));
  return true;
}

tl::expected<Value, VMError> load_scope(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t name_index) {
  // The name read in place; the error record is made only for an index out of range.
  const std::vector<std::string>& names = frame.code->names;
  if (name_index >= names.size()) [[unlikely]]
    return tl::unexpected(std::move(scope_name_at(frame, name_index).error()));
  const std::string_view name = names[name_index];
  if (PyObject* proxy = frame.super_proxy(); proxy && name == msg::kSuperName) {
    tl::expected<Value, PyError> converted = from_pyobject(proxy);
    if (!converted) return tl::unexpected(python_error_to_vm_error(std::move(converted.error())));
    return *converted;
  }
  const CodeObject* code = frame.code.get();
  const NativeScope* scope = frame.closure.get();
  const uint64_t stamp = scope ? scope->stamp : 0;
  const host::Globals* host_globals = scope ? nullptr : standalone_host_globals(host);
  NameCacheEntry& entry = name_cache_entry(vm, code, name_index);
  if (entry.code == code && entry.name_index == name_index)
    if (std::optional<Value> v = cached_lookup(vm, entry, code, scope, host_globals, name)) return *v;

  if (scope) {
    ScopeHit hit;
    if (std::optional<Value> v = scope_lookup_here(*scope, name, hit)) {
      remember(entry, code, name_index, stamp, hit.self ? NameCacheWhere::SelfBinding : NameCacheWhere::Binding,
               hit.position);
      // The remembered reads are the one field of a shared code object meant to change (made of
      // atomic words); the object itself was never made const.
      if (!frame.super_proxy())
        const_cast<CodeObject*>(code)->name_reads.remember(name_index, names.size(), stamp, hit.position, hit.self);
      return *v;
    }
    if (scope->parent.kind == ScopeParentKind::Scope)
      if (std::optional<Value> v = scope_lookup_native(*scope->parent.scope, name)) return *v;
  }
  uint32_t position = 0;
  if (std::optional<Value> v = vm_global_at(vm, name, position)) {
    if (globals_follow_scope(scope)) {
      remember(entry, code, name_index, stamp, NameCacheWhere::Global, position);
      remember_place(entry, code, stamp, vm_global_place(vm, position));
    }
    return *v;
  }
  if (scope && scope->parent.kind == ScopeParentKind::Globals) {
    // The scope's own names were searched above: the Globals map at the chain's end is next.
    if (std::optional<Value> v = host_globals_lookup(vm, entry, code, name_index, *scope->parent.globals, stamp, name))
      return *v;
  } else if (scope) {
    if (std::optional<Value> v = scope_lookup(*scope, name)) return *v;
  } else if (host_globals) {
    if (std::optional<Value> v = host_globals_lookup(vm, entry, code, name_index, *host_globals, 0, name)) return *v;
  }
  return host_global_or_name_error(vm, frame, host, name);
}

tl::expected<Value, VMError> load_global(VM& vm, const Frame& frame, const host::HostHandle& host,
                                         uint32_t name_index) {
  auto name = scope_name_at(frame, name_index);
  if (!name) return tl::unexpected(std::move(name.error()));
  const CodeObject* code = frame.code.get();
  NameCacheEntry& entry = name_cache_entry(vm, code, name_index);
  if (entry.value && entry.where == NameCacheWhere::Global && entry.code_serial == code->serial.value() &&
      entry.name_index == name_index && entry.scope_stamp == 0 && entry.names_epoch == host::current_names_epoch())
    return clone_value(*entry.value);
  if (entry.code == code && entry.name_index == name_index && entry.scope_stamp == 0)
    if (std::optional<Value> v = cached_lookup(vm, entry, code, nullptr, standalone_host_globals(host), *name)) return *v;
  uint32_t position = 0;
  if (std::optional<Value> v = vm_global_at(vm, *name, position)) {
    remember(entry, code, name_index, 0, NameCacheWhere::Global, position);
    remember_place(entry, code, 0, vm_global_place(vm, position));
    return *v;
  }
  return host_global_or_name_error(vm, frame, host, *name);
}

tl::expected<void, VMError> store_scope(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t name_index) {
  if (!frame.closure && name_index < frame.code->names.size()) {
    tl::expected<bool, VMError> stored = store_remembered(vm, frame, host, name_index);
    if (!stored) return tl::unexpected(std::move(stored.error()));
    if (*stored) return {};
  }
  auto name = scope_name_at(frame, name_index);
  if (!name) return tl::unexpected(std::move(name.error()));
  std::optional<uint64_t> slot = local_slot_of(frame, *name);
  Value value = kNil;
  if (!frame.stack.empty()) {
    value = frame.stack.back();
    frame.stack.pop_back();
  }
  const bool in_scope = frame.closure && scope_contains(*frame.closure, *name);

  if (slot) {
    if (*slot >= frame.locals.size()) frame.locals.resize(static_cast<std::size_t>(*slot) + 1, kNil);
    Value old = frame.locals[*slot];
    frame.locals[*slot] = value;
    release_vm_value(vm, old);
  }

  if (in_scope) {
    // The slot keeps the popped reference; the scope gets one of its own.
    Value for_scope = slot ? clone_value(value) : value;
    if (vm.globals.find(*name) != vm.globals.end()) set_vm_global(vm, *name, clone_value(for_scope));
    note_scope_write();
    if (!scope_set_existing(*frame.closure, *name, for_scope, vm.struct_registry.get()))
      release_vm_value(vm, for_scope);
    return {};
  }

  set_vm_global(vm, *name, clone_value(value));
  note_scope_write();
  const bool remembered = slot && !frame.closure && *slot < frame.locals.size();
  if (remembered) remember_store(vm, frame, name_index, *slot);
  host::HostResult<std::optional<Value>> displaced = host.set_global(*name, value);
  if (!slot) release_vm_value(vm, value);
  if (!displaced) return tl::unexpected(std::move(displaced.error()));
  if (*displaced) release_vm_value(vm, **displaced);
  if (remembered) remember_host_position(vm, frame, name_index, host);
  return {};
}

void copy_module_locals_to_globals(VM& vm, const Frame& frame) {
  if (!frame.code) return;
  for (const auto& [name, slot] : frame.code->slotmap) {
    if (slot >= frame.locals.size()) continue;
    Value local = frame.locals[slot];
    if (local == kNil || local == kUnboundMarker) continue;
    auto it = vm.globals.find(name);
    if (it == vm.globals.end()) continue;
    Value old = it->second;
    it.value() = clone_value(local);
    release_vm_value(vm, old);
  }
}

}  // namespace velmor::vm
