/*
 * Resolves, rebinds and frees the names closures capture, and turns chains of scopes into Python
 * ClosureScope objects and back. A lookup tries a scope's weak self-bindings, then its bindings,
 * then moves to the parent scope, ending at nothing, a Python dict or the Globals. Each map has a
 * borrow flag held for one operation, so displaced values are dropped only after the guard has
 * ended. Changes that could mislead a remembered lookup give the scope a new stamp. Teardown goes
 * through a per-thread worklist, and the other chain walks are loops, so chain length costs no
 * stack.
 */
#include "runtime/frames/native_scope.h"

#include <fmt/format.h>

#include <atomic>
#include <vector>

#include "engine/collections/map_keys.h"
#include "runtime/code/frame_messages.h"
#include "runtime/code/py_integer.h"
#include "runtime/frames/closure_scope.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_convert.h"

namespace velmor::vm {
namespace native_scope_impl {

// Borrows of one map of a scope for one operation; a conflict is an internal error.
class Read {
 public:
  // Several reads may overlap, and only a writer conflicts. The check comes before the acquire, so
  // the destructor's release pairs with exactly one acquire.
  Read(engine::BorrowFlag& flag, std::string_view what) : flag_(flag) {
    if (flag_.has_writer()) fatal_error(fmt::format(msg::kScopeBorrowConflict, what, "mutably "));
    flag_.acquire_read();
  }
  // A copy would release the flag a second time for one acquire.
  Read(const Read&) = delete;
  Read& operator=(const Read&) = delete;
  ~Read() { flag_.release_read(); }

 private:
  engine::BorrowFlag& flag_;
};

class Write {
 public:
  // Needs the flag entirely free, so an outstanding read is a conflict too. The message says
  // "mutably " when a writer holds the map and leaves the word out when only readers do.
  Write(engine::BorrowFlag& flag, std::string_view what) : flag_(flag) {
    if (!flag_.is_free())
      fatal_error(fmt::format(msg::kScopeBorrowConflict, what, flag_.has_writer() ? "mutably " : ""));
    flag_.acquire_write();
  }
  Write(const Write&) = delete;
  Write& operator=(const Write&) = delete;
  ~Write() { flag_.release_write(); }

 private:
  engine::BorrowFlag& flag_;
};

constexpr std::string_view kBindings = "bindings";
constexpr std::string_view kWritten = "written";
constexpr std::string_view kSelf = "self_bindings";

// The closure word of a live self-binding (one new strong reference), if any.
std::optional<Value> lookup_self(const NativeScope& s, std::string_view name) {
  // Most scopes bind no closure weakly: no key to hash.
  if (s.self_bindings.empty()) return std::nullopt;
  Read guard(s.self_flag, kSelf);
  auto it = s.self_bindings.find(name);
  if (it == s.self_bindings.end() || !it->second) return std::nullopt;
  // peek takes no count. upgrade_cell then tries to take a strong reference and fails once the
  // closure is gone, in which case the name counts as unbound here and the caller's search goes
  // on.
  FuncSlot* cell = it->second.peek();
  if (!upgrade_cell(cell)) return std::nullopt;
  return closure_value(cell);
}

// The caller owns the cloned word. A nil binding counts as unbound, so an outer scope may still
// answer for the name.
std::optional<Value> lookup_bound(const NativeScope& s, std::string_view name) {
  if (s.bindings.empty()) return std::nullopt;
  Read guard(s.bindings_flag, kBindings);
  auto it = s.bindings.find(name);
  if (it == s.bindings.end() || it->second.is_nil()) return std::nullopt;
  return clone_value(it->second);
}

PyRef name_object(std::string_view name) { return py_string(std::string(name)); }

std::optional<Value> lookup_dict(PyObject* dict, std::string_view name) {
  PyRef key = name_object(name);
  PyObject* found = PyDict_GetItemWithError(dict, key.get());  // borrowed
  if (!found) {
    // The null result means either a missing key or a raised error. Both read as unbound, and no
    // exception may stay pending behind a plain nullopt.
    PyErr_Clear();
    return std::nullopt;
  }
  // The dict's reference is only borrowed. Holding one of our own keeps the object alive through
  // the conversion even if its entry goes meanwhile.
  PyRef held = PyRef::borrow(found);
  auto v = from_pyobject(held.get());
  if (!v) return std::nullopt;  // the error is dropped with it
  return *v;
}

std::optional<Value> lookup_globals(const host::Globals& globals, std::string_view name) {
  auto reader = globals.read();
  auto v = reader.lookup(name);
  if (!v) return std::nullopt;
  // The clone is made while the reader is still held, so the entry cannot be rebound between
  // finding it and taking the reference.
  return clone_value(*v);
}

void mark_written(NativeScope& s, std::string_view name) {
  Write guard(s.written_flag, kWritten);
  // Looking first spares building a std::string for a name that is already marked, the usual case
  // for a variable assigned in a loop.
  if (s.written.find(name) == s.written.end()) s.written.insert(std::string(name));
}

}  // namespace native_scope_impl


ScopeBindings new_scope_bindings() { return ScopeBindings(); }

NativeScope::NativeScope() : stamp(next_scope_stamp()) {}

// Takes over the references the words in `b` own; the destructor or a later removal gives them
// back.
NativeScope::NativeScope(ScopeBindings b, ScopeParent p)
    : bindings(std::move(b)), parent(std::move(p)), stamp(next_scope_stamp()) {}

// One counter serves new scopes and changed ones alike, so a stamp names one state of one scope:
// two scopes made with 5 and 6 and a write to the first leave it at 7. Counting starts at 1, so 0
// is never handed out short of wrapping. Relaxed order is enough, since only uniqueness matters.
uint64_t next_scope_stamp() {
  static std::atomic<uint64_t> counter{1};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

// Scope release never recurses: a closure bound in a scope holds the scope it was made in,
// which may bind the previous closure, and so on for as many closures as a loop made. The
// outermost scope being torn down on a thread releases everything; a scope freed meanwhile
// (through a binding or the parent link) only hands its values and parent over to it.
namespace native_scope_impl {

// `active` is set while an outermost destructor drains the lists. The words in `values` carry the
// references their scopes owned, and `scopes` holds strong references to parents still to be let
// go.
struct Teardown {
  bool active = false;
  std::vector<Value> values;
  std::vector<NativeScopeRef> scopes;
};

thread_local Teardown t_teardown;

// The allocator of scopes made by new_native_scope: a scope and its count are one block, kept
// for the next scope on the thread when the scope goes (scope_names.h, KeptBlocks).
template <class T>
struct SpareAllocator {
  using value_type = T;
  SpareAllocator() = default;
  // allocate_shared rebinds the allocator to its own block type, which holds the count and the
  // scope together, and needs this conversion to do so. The size used for KeptBlocks is therefore
  // that of the whole block.
  template <class U>
  SpareAllocator(const SpareAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  T* allocate(std::size_t n) {
    if (n == 1)
      if (void* block = scope_names_detail::KeptBlocks<sizeof(T)>::take()) return static_cast<T*>(block);
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  // A block that `keep` does not accept goes back to the heap. Only single blocks are offered,
  // matching what allocate asks for.
  void deallocate(T* p, std::size_t n) noexcept {
    if (n == 1 && scope_names_detail::KeptBlocks<sizeof(T)>::keep(p)) return;
    ::operator delete(static_cast<void*>(p));
  }
  // The allocator has no state, so memory obtained through one instance may be given back through
  // any other.
  template <class U>
  bool operator==(const SpareAllocator<U>&) const noexcept { return true; }
};

}  // namespace native_scope_impl

NativeScope::~NativeScope() {
  // The common closure scope frees nothing that could free another scope: no binding owns a
  // reference and a parent scope is held elsewhere as well. Its members go by themselves.
  bool owns = false;
  for (const auto& [name, v] : bindings.values_container()) owns = owns || value_detail::owns_reference(v);
  // A use count of 1 means this scope is the parent's last holder, and letting the member go would
  // run the parent's destructor inside this one, and so on up the chain. Weak self-bindings need
  // no check: dropping one destroys no FuncSlot members and so frees no scope.
  if (!owns && (parent.kind != ScopeParentKind::Scope || parent.scope.use_count() > 1)) return;
  native_scope_impl::Teardown& t = native_scope_impl::t_teardown;
  // Bindings and parent are moved out so that the member destructors, which run after this body,
  // find nothing left to release.
  ScopeBindings entries = std::exchange(bindings, ScopeBindings{});
  NativeScopeRef up = parent.kind == ScopeParentKind::Scope ? std::move(parent.scope) : nullptr;
  // A nested teardown passes its references on as they are, with no count changed: the outer drain
  // drops them later.
  if (t.active) {
    for (auto& [name, v] : entries.values_container())
      if (value_detail::owns_reference(v)) t.values.push_back(v);
    if (up) t.scopes.push_back(std::move(up));
    return;
  }
  t.active = true;
  // Dropping a closure word may destroy another scope right here. That destructor sees `active`
  // and only appends to the lists.
  for (auto& [name, v] : entries.values_container()) drop_value(v);
  entries.clear();
  up.reset();
  // Each release may add work, so both lists are tested anew every round. With A over B over C,
  // each the sole holder of the next, A's reset frees B, B queues C, and this loop frees C: the
  // nesting stays at two destructors however long the chain.
  while (!t.values.empty() || !t.scopes.empty()) {
    if (!t.values.empty()) {
      // Taken off the list before the drop, because the drop may append to the same vector and
      // move its storage.
      Value v = t.values.back();
      t.values.pop_back();
      drop_value(v);
    } else {
      NativeScopeRef s = std::move(t.scopes.back());
      t.scopes.pop_back();
      s.reset();
    }
  }
  // Cleared only once both lists are empty; the next scope freed on this thread then becomes the
  // outermost one.
  t.active = false;
}

NativeScopeRef new_native_scope(ScopeBindings bindings, ScopeParent parent) {
  return std::allocate_shared<NativeScope>(native_scope_impl::SpareAllocator<NativeScope>{}, std::move(bindings),
                                           std::move(parent));
}

NativeScopeRef new_native_scope() {
  return std::allocate_shared<NativeScope>(native_scope_impl::SpareAllocator<NativeScope>{});
}

// Room for `count` names up front, so that filling the map does not grow it step by step.
ScopeBindings new_scope_bindings_for(std::size_t count) {
  ScopeBindings bindings;
  bindings.reserve(count);
  return bindings;
}

// A live self-binding shadows an ordinary binding of the same name, which shows again once the
// closure is gone. The caller owns the returned word. A Python value that fails to convert reads
// as unbound.
std::optional<Value> scope_lookup(const NativeScope& scope, std::string_view name) {
  const NativeScope* s = &scope;
  for (;;) {
    if (auto v = native_scope_impl::lookup_self(*s, name)) return v;
    if (auto v = native_scope_impl::lookup_bound(*s, name)) return v;
    switch (s->parent.kind) {
      case ScopeParentKind::None: return std::nullopt;
      case ScopeParentKind::Scope: s = s->parent.scope.get(); break;
      case ScopeParentKind::Dict: return native_scope_impl::lookup_dict(s->parent.dict.get(), name);
      case ScopeParentKind::Globals: return native_scope_impl::lookup_globals(*s->parent.globals, name);
    }
  }
}

// Looks in this one scope and never at its parent. `hit` is written only on success: it tells
// which map answered and at what offset from its beginning, so the third entry gives position 2.
// Changes that can move entries renew the stamp, which is what a remembered position has to be
// checked against.
std::optional<Value> scope_lookup_here(const NativeScope& scope, std::string_view name, ScopeHit& hit) {
  if (!scope.self_bindings.empty()) {
    native_scope_impl::Read guard(scope.self_flag, native_scope_impl::kSelf);
    auto it = scope.self_bindings.find(name);
    if (it != scope.self_bindings.end() && it->second) {
      FuncSlot* cell = it->second.peek();
      if (upgrade_cell(cell)) {
        hit.self = true;
        hit.position = static_cast<uint32_t>(it - scope.self_bindings.begin());
        return closure_value(cell);
      }
    }
  }
  if (!scope.bindings.empty()) {
    native_scope_impl::Read guard(scope.bindings_flag, native_scope_impl::kBindings);
    auto it = scope.bindings.find(name);
    if (it != scope.bindings.end() && !it->second.is_nil()) {
      hit.self = false;
      hit.position = static_cast<uint32_t>(it - scope.bindings.begin());
      return clone_value(it->second);
    }
  }
  return std::nullopt;
}

// The same walk as scope_lookup, but a chain ending in a dict or in Globals gives nullopt there
// without asking either.
std::optional<Value> scope_lookup_native(const NativeScope& scope, std::string_view name) {
  const NativeScope* s = &scope;
  for (;;) {
    if (auto v = native_scope_impl::lookup_self(*s, name)) return v;
    if (auto v = native_scope_impl::lookup_bound(*s, name)) return v;
    if (s->parent.kind != ScopeParentKind::Scope) return std::nullopt;
    s = s->parent.scope.get();
  }
}

// Consults ordinary bindings only, not the weak self-bindings, and takes no reference. A nil
// binding is passed over, so the answer may come from further out.
bool scope_contains(const NativeScope& scope, std::string_view name) {
  const NativeScope* s = &scope;
  for (;;) {
    if (!s->bindings.empty()) {
      native_scope_impl::Read guard(s->bindings_flag, native_scope_impl::kBindings);
      auto it = s->bindings.find(name);
      if (it != s->bindings.end() && !it->second.is_nil()) return true;
    }
    switch (s->parent.kind) {
      case ScopeParentKind::None: return false;
      case ScopeParentKind::Scope: s = s->parent.scope.get(); break;
      case ScopeParentKind::Dict: {
        PyRef key = native_scope_impl::name_object(name);
        int has = PyDict_Contains(s->parent.dict.get(), key.get());
        // A failed hash or comparison gives -1, which is reported as absent with the exception
        // cleared.
        if (has < 0) PyErr_Clear();
        return has == 1;
      }
      case ScopeParentKind::Globals: return s->parent.globals->read().contains(name);
    }
  }
}

// Takes over the reference `value` owns and binds in this scope itself, whatever the parents hold.
void scope_set(NativeScope& scope, std::string_view name, Value value) {
  std::optional<Value> old;
  {
    native_scope_impl::Write guard(scope.bindings_flag, native_scope_impl::kBindings);
    auto it = scope.bindings.find(name);
    if (it != scope.bindings.end()) old = std::exchange(it.value(), value);
    else scope.bindings.emplace(std::string(name), value);
    scope.stamp = next_scope_stamp();
  }
  // Dropped only after the write guard has ended: the release can destroy a closure and whatever
  // it holds, and code run by that may read this scope, which would be a fatal conflict under the
  // borrow.
  if (old) drop_value(*old);
  native_scope_impl::mark_written(scope, name);
}

// Assigns where the name is already bound, nearest scope first, and never creates a binding. On
// true the reference of `value` has been consumed; on false the caller still owns it. Unlike the
// lookups it accepts a nil entry as a place to assign, and it marks no name as written.
bool scope_set_existing(NativeScope& scope, std::string_view name, Value value, structs::StructRegistry* registry) {
  NativeScope* s = &scope;
  for (;;) {
    std::optional<Value> old;
    {
      // Every scope passed on the way is borrowed for writing, even if it lacks the name, so a
      // read still held on any of them is fatal.
      native_scope_impl::Write guard(s->bindings_flag, native_scope_impl::kBindings);
      auto it = s->bindings.find(name);
      if (it != s->bindings.end()) {
        old = std::exchange(it.value(), value);
        // A nil binding counted as unbound: a remembered lookup may have passed it by.
        s->stamp = next_scope_stamp();
      }
    }
    if (old) {
      release_value(registry, *old);
      return true;
    }
    switch (s->parent.kind) {
      case ScopeParentKind::None: return false;
      case ScopeParentKind::Scope: s = s->parent.scope.get(); break;
      case ScopeParentKind::Dict: {
        PyObject* dict = s->parent.dict.get();
        PyRef key = native_scope_impl::name_object(name);
        int has = PyDict_Contains(dict, key.get());
        if (has != 1) {
          if (has < 0) PyErr_Clear();
          return false;
        }
        PyRef object = to_pyobject(value);
        if (PyDict_SetItem(dict, key.get(), object.get()) < 0) {
          PyErr_Clear();
          return false;
        }
        // The dict keeps the converted object under its own reference, so the word is spent here.
        // The failing paths above return before this and leave it with the caller.
        release_value(registry, value);
        return true;
      }
      case ScopeParentKind::Globals: {
        std::optional<Value> displaced;
        {
          auto writer = s->parent.globals->write();
          // Checked under the same writer that binds, so that bind can only replace a name and
          // never add one.
          if (!writer.contains(name)) return false;
          displaced = writer.bind(name, value);
        }
        // The writer is gone by now, so a release that reaches the Globals again meets no borrow.
        if (displaced) release_value(registry, *displaced);
        return true;
      }
    }
  }
}

// `replaced` lives outside the guarded block, so the displaced weak reference is given up after
// the borrow has ended.
void scope_bind_weak(NativeScope& scope, std::string_view name, WeakCellRef<FuncSlot> cell) {
  WeakCellRef<FuncSlot> replaced;
  {
    native_scope_impl::Write guard(scope.self_flag, native_scope_impl::kSelf);
    auto it = scope.self_bindings.find(name);
    if (it != scope.self_bindings.end()) replaced = std::exchange(it.value(), std::move(cell));
    else scope.self_bindings.emplace(std::string(name), std::move(cell));
    // A name cache entry made under the old stamp trusts the binding it found without looking
    // at it again.
    scope.stamp = next_scope_stamp();
  }
  native_scope_impl::mark_written(scope, name);
}

// For a scope just made: it must have no self-binding of this name, as nothing here looks for one
// to replace. The stamp from construction stays, which holds only while no lookup has been
// remembered under it.
void scope_bind_own_name(NativeScope& fresh, std::string_view name, WeakCellRef<FuncSlot> cell) {
  {
    native_scope_impl::Write guard(fresh.self_flag, native_scope_impl::kSelf);
    fresh.self_bindings.reserve(1);
    fresh.self_bindings.append_unique_copy(name, std::move(cell));
  }
  native_scope_impl::Write guard(fresh.written_flag, native_scope_impl::kWritten);
  fresh.written.insert(std::string(name));
}

// Answers for this scope alone; a write to a parent does not count.
bool scope_was_written(const NativeScope& scope, std::string_view name) {
  native_scope_impl::Read guard(scope.written_flag, native_scope_impl::kWritten);
  return scope.written.find(name) != scope.written.end();
}

// The words are copied without taking references, so the caller must not release them and may use
// them only while something else keeps them alive. Nil bindings are included.
std::vector<std::pair<std::string, Value>> scope_bindings(const NativeScope& scope) {
  native_scope_impl::Read guard(scope.bindings_flag, native_scope_impl::kBindings);
  std::vector<std::pair<std::string, Value>> out;
  out.reserve(scope.bindings.size());
  for (const auto& [name, v] : scope.bindings.values_container()) out.emplace_back(name, v);
  return out;
}

std::vector<Value> scope_closure_values(const NativeScope& scope) {
  native_scope_impl::Read guard(scope.bindings_flag, native_scope_impl::kBindings);
  std::vector<Value> out;
  // As in scope_bindings, the words are lent: the scope keeps the references.
  for (const auto& [name, v] : scope.bindings.values_container())
    if (v.is(Tag::Closure)) out.push_back(v);
  return out;
}

void scope_drop_written(NativeScope& scope) {
  std::vector<std::string> names;
  {
    native_scope_impl::Read guard(scope.written_flag, native_scope_impl::kWritten);
    // Copied so that the borrow of one map ends before the other is borrowed for writing.
    names.assign(scope.written.begin(), scope.written.end());
  }
  std::vector<Value> removed;
  {
    native_scope_impl::Write guard(scope.bindings_flag, native_scope_impl::kBindings);
    for (const std::string& name : names) {
      auto it = scope.bindings.find(name);
      // A name may be marked through a weak self-binding alone and have no entry here.
      if (it == scope.bindings.end()) continue;
      removed.push_back(it->second);
      // Erasing this way may put another entry into the vacated position, so remembered positions
      // go stale and the stamp below must change. The erased word's reference now belongs to
      // `removed`.
      scope.bindings.unordered_erase(it);
    }
    scope.stamp = next_scope_stamp();
  }
  for (Value v : removed) drop_value(v);
}

void scope_clear(NativeScope& scope) {
  for (Value v : scope_take_bindings(scope)) drop_value(v);
}

// The caller owns every returned word. Self-bindings and the set of written names stay as they
// are.
std::vector<Value> scope_take_bindings(NativeScope& scope) {
  std::vector<Value> values;
  // With a borrow outstanding this gives up quietly instead of ending in a fatal error, so an
  // empty result may also mean that the bindings are still in place. scope_clear then drops
  // nothing.
  if (!scope.bindings_flag.is_free()) return values;
  ScopeBindings taken = new_scope_bindings();
  {
    native_scope_impl::Write guard(scope.bindings_flag, native_scope_impl::kBindings);
    // The scope is already empty when the words reach the caller, so dropping them cannot lead
    // back to a half-emptied map.
    std::swap(taken, scope.bindings);
    scope.stamp = next_scope_stamp();
  }
  values.reserve(taken.size());
  for (auto& [name, v] : taken.values_container()) values.push_back(v);
  return values;
}

// Each word is translated once, from its old id: with 1 to 2 and 2 to 3 in `remap`, a variant of 1
// becomes 2 and not 3. Ids missing from `remap` stay. No entry moves or changes between nil and
// bound, and the stamp is kept.
void scope_remap_enum_ids(NativeScope& scope, const std::unordered_map<uint32_t, uint32_t>& remap) {
  if (remap.empty()) return;
  native_scope_impl::Write guard(scope.bindings_flag, native_scope_impl::kBindings);
  for (auto it = scope.bindings.begin(); it != scope.bindings.end(); ++it) {
    Value v = it->second;
    if (!v.is(Tag::EnumVariant)) continue;
    auto found = remap.find(v.index());
    if (found != remap.end()) it.value() = make_value(Tag::EnumVariant, found->second);
  }
}

tl::expected<void, PyError> scope_to_pydict(const NativeScope& scope, PyObject* dict) {
  // Copied out first: converting may run Python code, which must not meet a held borrow.
  for (const auto& [name, v] : scope_bindings(scope)) {
    if (v.is_nil()) continue;
    PyRef key = py_string(name);
    PyRef object = to_pyobject(v);
    // On failure the entries set so far stay in the caller's dict.
    if (PyDict_SetItem(dict, key.get(), object.get()) < 0) return tl::unexpected(PyError::fetch());
  }
  return {};
}

namespace native_scope_impl {

// The ClosureScope of one scope: the names not written through it, over `parent`.
tl::expected<PyRef, PyError> closure_scope_of(const NativeScope& scope, PyObject* parent) {
  PyRef captured = PyRef::steal(PyDict_New());
  if (!captured) return tl::unexpected(PyError::fetch());
  for (const auto& [name, v] : scope_bindings(scope)) {
    // Names assigned since capture are left out, so the result carries only what was captured. Nil
    // bindings are converted here, where scope_to_pydict skips them.
    if (scope_was_written(scope, name)) continue;
    PyRef key = py_string(name);
    PyRef object = to_pyobject(v);
    if (PyDict_SetItem(captured.get(), key.get(), object.get()) < 0) return tl::unexpected(PyError::fetch());
  }
  return new_closure_scope(captured.get(), parent);
}

// What a chain ends in, as a ClosureScope's parent: the dict itself or a snapshot of Globals.
tl::expected<PyRef, PyError> chain_end_to_py(const ScopeParent& end) {
  switch (end.kind) {
    // The same dict object is shared, so later changes to it show through the new scope; the
    // Globals snapshot below is fixed at this moment.
    case ScopeParentKind::Dict: return end.dict.clone();
    case ScopeParentKind::Globals: {
      PyRef snapshot = PyRef::steal(PyDict_New());
      if (!snapshot) return tl::unexpected(PyError::fetch());
      auto reader = end.globals->read();
      for (const auto& [name, v] : reader) {
        PyRef key = py_string(name);
        PyRef object = to_pyobject(v);
        if (PyDict_SetItem(snapshot.get(), key.get(), object.get()) < 0) return tl::unexpected(PyError::fetch());
      }
      return snapshot;
    }
    // An empty reference stands for no parent.
    default: return PyRef();
  }
}

}  // namespace native_scope_impl

tl::expected<PyRef, PyError> native_scope_to_py(const NativeScope& scope) {
  // Chains may be any length: converted from the far end inwards, without recursion.
  std::vector<const NativeScope*> chain{&scope};
  while (chain.back()->parent.kind == ScopeParentKind::Scope) chain.push_back(chain.back()->parent.scope.get());
  auto converted = native_scope_impl::chain_end_to_py(chain.back()->parent);
  if (!converted) return converted;
  PyRef parent = std::move(*converted);
  // For a chain of inner, middle, outer, the outer one is made first over the chain's end, then
  // middle over it, then inner, whose object is returned. The raw pointers stay valid because each
  // scope holds its parent.
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto made = native_scope_impl::closure_scope_of(**it, parent.get());
    if (!made) return made;
    parent = std::move(*made);
  }
  return parent;
}

namespace native_scope_impl {

// The bindings of one ClosureScope's captured dict.
tl::expected<ScopeBindings, PyError> bindings_of_closure_scope(ClosureScopeObject* cs) {
  PyRef captured = cs->captured.clone();
  ScopeBindings bindings = new_scope_bindings();
  // Owns the converted words until the scope takes them.
  struct Pending {
    // Map entries are plain words whose references must be dropped by hand. Declared after
    // `bindings`, this guard runs first on an early return, while the map still exists.
    ScopeBindings* b;
    ~Pending() {
      if (b)
        for (auto& [name, v] : b->values_container()) drop_value(v);
    }
  } pending{&bindings};

  if (captured) {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(captured.get(), &pos, &k, &v)) {
      // PyDict_Next lends both objects; they are held here while key and value are converted.
      PyRef key = PyRef::borrow(k);
      PyRef item = PyRef::borrow(v);
      auto name = py_to_string(key.get(), "ClosureScope.captured key");
      if (!name) return tl::unexpected(std::move(name.error()));
      auto word = from_pyobject(item.get());
      if (!word) return tl::unexpected(std::move(word.error()));
      auto it = bindings.find(*name);
      // Should two keys convert to one name, the later one wins and the earlier word's reference
      // is dropped.
      if (it != bindings.end()) drop_value(std::exchange(it.value(), *word));
      else bindings.emplace(std::move(*name), *word);
    }
  }
  // From here the words belong to the caller, so the guard must not drop them.
  pending.b = nullptr;
  return bindings;
}

}  // namespace native_scope_impl

tl::expected<NativeScopeRef, PyError> py_scope_to_native(PyObject* object) {
  if (!is_closure_scope(object))
    return tl::unexpected(make_py_error(PyExc_TypeError, std::string(msg::kExpectedClosureScope)));
  // The chain is held and converted from the far end inwards, without recursion: a Python
  // chain may be any length.
  std::vector<PyRef> chain;
  chain.push_back(PyRef::borrow(object));
  for (;;) {
    PyRef parent_object = as_closure_scope(chain.back().get())->parent.clone();
    if (!parent_object || !is_closure_scope(parent_object.get())) break;
    chain.push_back(std::move(parent_object));
  }
  PyRef end = as_closure_scope(chain.back().get())->parent.clone();
  ScopeParent parent;
  // Any other kind of end, or none, leaves `parent` at its default, and the native chain simply
  // stops there.
  if (end && PyDict_Check(end.get())) parent = ScopeParent::of_dict(std::move(end));
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    auto bindings = native_scope_impl::bindings_of_closure_scope(as_closure_scope(it->get()));
    if (!bindings) return tl::unexpected(std::move(bindings.error()));
    // Each new scope takes the one built before it as parent. If a later conversion fails,
    // `parent` still owns the finished part and frees it on return.
    parent = ScopeParent::of_scope(new_native_scope(std::move(*bindings), std::move(parent)));
  }
  // The chain holds at least `object` itself, so the loop has run and `parent` is the scope made
  // for it.
  return std::move(parent.scope);
}

}  // namespace velmor::vm
