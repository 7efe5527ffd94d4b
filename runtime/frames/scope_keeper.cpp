/*
 * Lets Python's cycle collector see through objects it does not manage: scopes held by shared_ptr,
 * host maps and function cells. A keeper is a collectable Python object that stands for one of
 * them, and each holder of the target also holds one reference to its keeper. Comparing the two
 * counts tells whether every holder is accounted for. When they agree, traverse reports what the
 * target holds and clear empties it; when they differ, both do nothing, because reporting
 * references of a target held elsewhere could make live objects look like garbage. Targets point
 * back to their keeper without owning it, and dealloc resets that pointer.
 */
#include "runtime/frames/scope_keeper.h"

#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"
#include "runtime/value/collector_drops.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/object_table.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {

// Returning 0 while a writer is active under-reports, which merely makes objects look externally
// held for this collection. A scope or Globals parent is not visited here; callers report that
// link through its keeper.
int traverse_scope_bindings(const NativeScope& scope, visitproc visit, void* arg) {
  if (scope.bindings_flag.has_writer()) return 0;
  scope.bindings_flag.acquire_read();
  const int r = traverse_handles(scope.bindings.values_container(), [](const auto& entry) { return entry.second; },
                                 visit, arg);
  // Released before the result is tested, so that a visit that stops early cannot leave the flag
  // taken.
  scope.bindings_flag.release_read();
  if (r) return r;
  if (scope.parent.kind == ScopeParentKind::Dict) Py_VISIT(scope.parent.dict.get());
  return 0;
}

namespace scope_keeper_impl {

// Exactly one of the two is set: the map (one reference) or the scope (never owned).
struct ScopeKeeperObject {
  PyObject_HEAD
  host::GlobalsRef globals;
  std::weak_ptr<NativeScope> scope;
};

ScopeKeeperObject* as_keeper(PyObject* o) { return reinterpret_cast<ScopeKeeperObject*>(o); }

// Every reference to the parent is a link's, each with one reference to the keeper (and the
// keeper's own, for a map): then the parent is reached only through the keeper.
bool keeps_alone(PyObject* self) {
  const ScopeKeeperObject* k = as_keeper(self);
  const auto links = static_cast<uint64_t>(Py_REFCNT(self));
  // With two links the keeper's count is 2 and the map's is 3, the third being the keeper's own
  // reference. A scope is held weakly, so there the counts must be equal: 2 and 2. A link that has
  // no keeper reference yet breaks the equality.
  if (k->globals) return k->globals->ref_count() == links + 1;
  const long holders = k->scope.use_count();
  return holders > 0 && static_cast<uint64_t>(holders) == links;
}

// A closure whose cell is owned by this map alone has no other object to report its contents, so
// they are visited as if the map held them directly.
int traverse_globals(const host::Globals& globals, visitproc visit, void* arg) {
  std::optional<host::Globals::Reader> reader = globals.try_read();
  if (!reader) return 0;
  if (int r = traverse_handles(*reader, [](const auto& entry) -> Value { return entry.second; }, visit, arg)) return r;
  for (const auto& [name, v] : *reader) {
    if (!v.is(Tag::Closure)) continue;
    if (const FuncSlot* slot = closure_of(v))
      if (int r = traverse_owned_closure(*slot, visit, arg)) return r;
  }
  return 0;
}

int keeper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  if (!keeps_alone(self)) return 0;
  ScopeKeeperObject* k = as_keeper(self);
  if (k->globals) return traverse_globals(*k->globals, visit, arg);
  // Locking adds a holder, so keeps_alone has to run first; it also proved that the scope still
  // exists, so the result is not null.
  std::shared_ptr<NativeScope> scope = k->scope.lock();
  if (int r = traverse_scope_bindings(*scope, visit, arg)) return r;
  Py_VISIT(scope->parent.keeper.get());
  return 0;
}

// Empties the map, which stays usable for the links that still reach it. Its values are
// dropped later, at a safe point (collector_drops.h).
void clear_globals(host::Globals& globals) {
  std::optional<host::Globals::Writer> writer = globals.try_write();
  if (!writer) return;
  host::Globals::Map taken = writer->take_all();
  // The write borrow ends before the values are handed on, so none is released while the map is
  // borrowed.
  writer.reset();
  std::vector<Value> values;
  values.reserve(taken.size());
  for (const auto& [name, v] : taken) values.push_back(v);
  taken.clear();
  defer_collector_drops(std::move(values));
}

// The counts are tested afresh, since clearing other garbage may have changed them since the
// traversal.
int keeper_clear(PyObject* self) {
  if (!keeps_alone(self)) return 0;
  ScopeKeeperObject* k = as_keeper(self);
  if (k->globals) {
    clear_globals(*k->globals);
  } else if (std::shared_ptr<NativeScope> scope = k->scope.lock()) {
    defer_collector_drops(scope_take_bindings(*scope));
  }
  return 0;
}

void keeper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so that no collection traverses a keeper whose members are being destroyed.
  PyObject_GC_UnTrack(self);
  ScopeKeeperObject* k = as_keeper(self);
  // The back pointer is reset while the keeper's reference still holds the map; the destructor
  // call below may free it.
  if (k->globals && k->globals->keeper() == self) k->globals->set_keeper(nullptr);
  if (std::shared_ptr<NativeScope> scope = k->scope.lock(); scope && scope->keeper == self) scope->keeper = nullptr;
  k->~ScopeKeeperObject();
  type->tp_free(self);
  // An instance of a heap type owns a reference to its type, given up last because tp_free is
  // reached through it.
  Py_DECREF(type);
}

PyType_Slot keeper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(keeper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(keeper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(keeper_clear)},
    {0, nullptr},
};

PyType_Spec keeper_spec = {
    "velmor._vorn.ScopeKeeper",
    sizeof(ScopeKeeperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    keeper_slots,
};

PyObject* new_keeper() {
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&keeper_spec);
    if (!type) python_allocation_failed(msg::kPyAllocationFailed);
  }
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = t->tp_alloc(t, 0);
  if (!self) python_allocation_failed(msg::kPyAllocationFailed);
  // tp_alloc returns zeroed memory that the collector already tracks, so the members are
  // constructed before anything else can allocate and start a collection.
  new (&as_keeper(self)->globals) host::GlobalsRef();
  new (&as_keeper(self)->scope) std::weak_ptr<NativeScope>();
  return self;
}

PyRef made_globals_keeper(const host::GlobalsRef& globals) {
  PyObject* self = new_keeper();
  as_keeper(self)->globals = globals;
  globals->set_keeper(self);
  return PyRef::steal(self);
}

PyRef made_scope_keeper(const std::shared_ptr<NativeScope>& scope) {
  PyObject* self = new_keeper();
  as_keeper(self)->scope = scope;
  scope->keeper = self;
  return PyRef::steal(self);
}


// One strong reference to the cell, which therefore outlives the keeper.
struct ClosureKeeperObject {
  PyObject_HEAD
  CellRef<FuncSlot> cell;
};

ClosureKeeperObject* as_closure_keeper(PyObject* o) { return reinterpret_cast<ClosureKeeperObject*>(o); }

int closure_keeper_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  const FuncSlot* slot = as_closure_keeper(self)->cell.get();
  // Each holder of the keeper holds the cell once, as does the keeper.
  const int64_t holders = 1 + static_cast<int64_t>(Py_REFCNT(self));
  // Two holders sharing the keeper give it a count of 2 and the cell a count of 3, so holders is
  // 3. One more reference to the cell from elsewhere makes this return early.
  if (!slot || cell_strong_count(slot) != holders) return 0;
  Py_VISIT(slot->py_code.get());
  Py_VISIT(slot->context.get());
  // The holders share the cell's scope, as the cell does: its bindings and its link are theirs
  // to report while they and the cell are all that hold it.
  if (slot->scope && slot->scope.use_count() == holders)
    if (int r = traverse_scope_bindings(*slot->scope, visit, arg)) return r;
  return traverse_scope_links(slot->scope, static_cast<long>(holders), visit, arg);
}

// The objects that share the keeper are garbage with it: their scope, which they do not clear
// themselves while they share it, is emptied under the condition its visits had. Its values are
// dropped later, at a safe point (collector_drops.h).
int closure_keeper_clear(PyObject* self) {
  FuncSlot* slot = as_closure_keeper(self)->cell.get();
  const int64_t holders = 1 + static_cast<int64_t>(Py_REFCNT(self));
  // Just the scope's bindings are taken; the code and context references stay with the cell until
  // it is destroyed.
  if (slot && cell_strong_count(slot) == holders && slot->scope && slot->scope.use_count() == holders)
    defer_collector_drops(scope_take_bindings(*slot->scope));
  return 0;
}

void closure_keeper_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ClosureKeeperObject* k = as_closure_keeper(self);
  if (FuncSlot* slot = k->cell.get(); slot && slot->keeper == self) slot->keeper = nullptr;
  k->~ClosureKeeperObject();
  type->tp_free(self);
  Py_DECREF(type);
}

PyType_Slot closure_keeper_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(closure_keeper_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(closure_keeper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(closure_keeper_clear)},
    {0, nullptr},
};

PyType_Spec closure_keeper_spec = {
    "velmor._vorn.ClosureKeeper",
    sizeof(ClosureKeeperObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    closure_keeper_slots,
};

}  // namespace scope_keeper_impl

// Walks towards the root, giving each link a reference to its parent's keeper, and stops at a link
// that has one, since the walk that set it went on to the root. For a new scope D under an already
// linked B, D's link borrows B's keeper and the walk ends at B.
void link_scope_keepers(const std::shared_ptr<NativeScope>& scope) {
  for (NativeScope* s = scope.get(); s && !s->parent.keeper;) {
    ScopeParent& up = s->parent;
    if (up.kind == ScopeParentKind::Scope && up.scope) {
      up.keeper = up.scope->keeper ? PyRef::borrow(up.scope->keeper) : scope_keeper_impl::made_scope_keeper(up.scope);
      s = up.scope.get();
    } else {
      if (up.kind == ScopeParentKind::Globals && up.globals)
        up.keeper = up.globals->keeper() ? PyRef::borrow(static_cast<PyObject*>(up.globals->keeper()))
                                         : scope_keeper_impl::made_globals_keeper(up.globals);
      return;
    }
  }
}

// `held` is how many references to the scope the caller can account for; any other holder makes
// the counts differ and the link goes unreported.
int traverse_scope_links(const std::shared_ptr<NativeScope>& scope, long held, visitproc visit, void* arg) {
  if (!scope || scope.use_count() != held) return 0;
  Py_VISIT(scope->parent.keeper.get());
  return 0;
}

// For a closure found inside a container: a strong count of 1 means that the container's reference
// is the sole one, so the container may report the cell's references as its own.
int traverse_owned_closure(const FuncSlot& slot, visitproc visit, void* arg) {
  if (cell_strong_count(&slot) != 1) return 0;
  Py_VISIT(slot.py_code.get());
  Py_VISIT(slot.context.get());
  if (!slot.scope || slot.scope.use_count() != 1) return 0;
  if (int r = traverse_scope_bindings(*slot.scope, visit, arg)) return r;
  return traverse_scope_links(slot.scope, 1, visit, arg);
}

}  // namespace velmor::vm

namespace velmor::vm {

PyRef closure_keeper_for(FuncSlot& slot) {
  using namespace scope_keeper_impl;
  if (slot.keeper) return PyRef::borrow(slot.keeper);
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&closure_keeper_spec);
    if (!type) python_allocation_failed(msg::kPyAllocationFailed);
  }
  auto* t = reinterpret_cast<PyTypeObject*>(type);
  PyObject* self = t->tp_alloc(t, 0);
  if (!self) python_allocation_failed(msg::kPyAllocationFailed);
  // This shared reference is the extra 1 that the traverse and clear functions add to the keeper's
  // count.
  new (&as_closure_keeper(self)->cell) CellRef<FuncSlot>(CellRef<FuncSlot>::share(&slot));
  slot.keeper = self;
  return PyRef::steal(self);
}

}  // namespace velmor::vm
