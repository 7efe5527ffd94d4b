// NativeScope: the captured variables of a closure made by the VM, with a link to the scope
// it was made in. A chain ends in nothing, a Python dict (code run in a Python context) or the
// host's Globals map. LoadScope and StoreScope resolve names that are not local slots through
// it; ClosureScope is its Python form (native_scope_to_py / py_scope_to_native).
//
// A recursive closure refers to itself by name; binding that name strongly would make the
// closure and its scope keep each other alive, so the VM binds it weakly (`self_bindings`).
// Other cycles through `bindings` are broken at teardown by scope_drop_written / scope_clear.
//
// Scopes are single-thread objects: counts and borrow flags are unsynchronised. Each map has
// its own borrow flag, taken only for the duration of one operation; a conflicting borrow is
// an internal error (FatalError), except in scope_clear, which then does nothing. Values are
// released only after the borrow has ended, because a release may run Python code.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unordered_map>
#include <tl/expected.hpp>

#include "engine/borrow_flag.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/scope_keeper.h"
#include "runtime/frames/scope_names.h"
#include "runtime/value/globals.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"

namespace velmor::structs {
class StructRegistry;
}

namespace velmor::vm {

class NativeScope;
using NativeScopeRef = std::shared_ptr<NativeScope>;

// Insertion-ordered tables keyed by name (scope_names.h): a scope is made for every closure,
// captures few names and leaves most of its tables empty, so small tables are searched by
// comparing names and only large ones keep a hashed index.
using ScopeBindings = ScopeNameMap<Value>;
using ScopeSelfBindings = ScopeNameMap<WeakCellRef<FuncSlot>>;

ScopeBindings new_scope_bindings();
// An empty table with room for `count` entries (one block for a closure's captures).
ScopeBindings new_scope_bindings_for(std::size_t count);

enum class ScopeParentKind : uint8_t { None = 0, Scope = 1, Dict = 2, Globals = 3 };

// Where a scope's lookups continue: exactly the member of its kind is set.
struct ScopeParent {
  ScopeParentKind kind = ScopeParentKind::None;
  NativeScopeRef scope;
  PyRef dict;
  host::GlobalsRef globals;
  // With `scope` or `globals`, once a function value holds a scope below the link: one
  // reference to the parent's keeper (scope_keeper.h), so that the collector sees the link.
  PyRef keeper;

  static ScopeParent none() { return {}; }
  static ScopeParent of_scope(NativeScopeRef s) {
    ScopeParent p;
    p.kind = ScopeParentKind::Scope;
    p.scope = std::move(s);
    return p;
  }
  static ScopeParent of_dict(PyRef d) {
    ScopeParent p;
    p.kind = ScopeParentKind::Dict;
    p.dict = std::move(d);
    return p;
  }
  static ScopeParent of_globals(host::GlobalsRef g) {
    ScopeParent p;
    p.kind = ScopeParentKind::Globals;
    p.globals = std::move(g);
    return p;
  }
};

class NativeScope {
 public:
  NativeScope();
  NativeScope(ScopeBindings bindings, ScopeParent parent);
  NativeScope(const NativeScope&) = delete;
  NativeScope& operator=(const NativeScope&) = delete;
  // Releases the bound values with drop_value.
  ~NativeScope();

  // Captured variables; a nil value counts as unbound for lookups. Owns its values.
  ScopeBindings bindings;
  // Every name assigned through this scope after its creation.
  ScopeNameSet written;
  // Names bound to a closure without keeping it alive (the function's own name).
  ScopeSelfBindings self_bindings;
  ScopeParent parent;
  // Changes whenever a name is added to or removed from `bindings` or `self_bindings` and
  // whenever a binding is stored (a nil one may become bound); never shared by two scopes. A
  // lookup remembered under a stamp still holds while the scope shows it (the VM's name cache).
  uint64_t stamp;

  mutable engine::BorrowFlag bindings_flag;
  mutable engine::BorrowFlag written_flag;
  mutable engine::BorrowFlag self_flag;
  // The scope's keeper while it has one (scope_keeper.h), not owned: it forgets itself here.
  PyObject* keeper = nullptr;
};

NativeScopeRef new_native_scope(ScopeBindings bindings, ScopeParent parent);
// An empty scope with no parent, for its maker to fill where it stands.
NativeScopeRef new_native_scope();

// A stamp no scope has shown yet.
uint64_t next_scope_stamp();

// Self-bindings, bindings (non-nil), then the parent chain; the result is retained.
std::optional<Value> scope_lookup(const NativeScope& scope, std::string_view name);
// Where scope_lookup_here found a name: a self-binding or a binding, and the entry's position
// in its map's insertion order.
struct ScopeHit {
  bool self = false;
  uint32_t position = 0;
};
// The first step of scope_lookup_native: this scope's own self-bindings, then bindings.
std::optional<Value> scope_lookup_here(const NativeScope& scope, std::string_view name, ScopeHit& hit);
// As scope_lookup, but follows scope parents only (no dict, no Globals).
std::optional<Value> scope_lookup_native(const NativeScope& scope, std::string_view name);
// Whether a non-nil binding, a dict key or a Globals entry exists along the chain.
// Self-bindings do not count.
bool scope_contains(const NativeScope& scope, std::string_view name);
// Binds the name here (moved in) and marks it written.
void scope_set(NativeScope& scope, std::string_view name, Value value);
// Assigns where the name is bound along the chain (a nil binding counts). True: stored and
// consumed; false: bound nowhere, the caller keeps the value.
bool scope_set_existing(NativeScope& scope, std::string_view name, Value value, structs::StructRegistry* registry);
// Binds the name weakly to a closure cell (moved in) and marks it written.
void scope_bind_weak(NativeScope& scope, std::string_view name, WeakCellRef<FuncSlot> cell);
// scope_bind_weak for the scope of a closure being made, which nothing has looked at yet: its
// self-bindings and written names are empty, and no name cache holds its stamp.
void scope_bind_own_name(NativeScope& fresh, std::string_view name, WeakCellRef<FuncSlot> cell);
bool scope_was_written(const NativeScope& scope, std::string_view name);
// Copies in binding order; the values are borrowed, not retained.
std::vector<std::pair<std::string, Value>> scope_bindings(const NativeScope& scope);
// The bound native closures (tag 9), borrowed, in binding order.
std::vector<Value> scope_closure_values(const NativeScope& scope);
// Removes every written name from `bindings` (swap removal) and releases the values.
void scope_drop_written(NativeScope& scope);
// Releases every binding, unless `bindings` is borrowed right now (then nothing happens).
void scope_clear(NativeScope& scope);
// Empties `bindings` as scope_clear does, handing the values with their references to the caller.
std::vector<Value> scope_take_bindings(NativeScope& scope);
// Rewrites enum-variant words whose id is a key of the map.
void scope_remap_enum_ids(NativeScope& scope, const std::unordered_map<uint32_t, uint32_t>& remap);
// Stores every non-nil binding, converted, into the dict; the first error stops it.
tl::expected<void, PyError> scope_to_pydict(const NativeScope& scope, PyObject* dict);

// A new ClosureScope: the names not written through the scope, and the parent converted.
tl::expected<PyRef, PyError> native_scope_to_py(const NativeScope& scope);
// A new scope from a ClosureScope (TypeError "Expected ClosureScope for py_scope_to_native"
// for anything else); its `written` set starts empty.
tl::expected<NativeScopeRef, PyError> py_scope_to_native(PyObject* object);

}  // namespace velmor::vm
