// The table's lock discipline: Lock (for outside readers) and locked (for the table's own
// operations) are the only ways in. Both refuse re-entry from the thread that holds the mutex
// (a second lock would deadlock), refuse a poisoned table, and poison the table when a fatal
// error leaves it. The holder is recorded in the table itself rather than in thread-local
// storage, which in a shared module costs a runtime call on every access.
//
// Running out of memory is no fatal error: the free list lives in the free slots, so a release
// (destructors, teardown) never allocates, and an insert that cannot grow the table fails with
// std::bad_alloc before it changes anything, leaving the table sound.
#include "runtime/value/object_table.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <exception>
#include <new>
#include <span>
#include <thread>
#include <type_traits>

#include "engine/cells/live_counters.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/table_trace.h"
#include "runtime/value/text/str_append.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
// The small helpers are `inline` so that the compiler may inline them although the module is
// built position-independent; insert_slot stays a frame of its own that trace backtraces name.
using table_detail::this_thread_id;

inline bool ObjectTable::held_by_this_thread() const {
  return owner_.load(std::memory_order_relaxed) == this_thread_id();
}

// The lock is the owner word itself: taking it is one store of this thread's id where it is
// free and no sharing stretch is open, else one compare-and-swap from 0; giving it back one store. Holders never run Python code or wait inside, so a thread that
// finds it taken yields until it is free (or poisoned by its holder).
[[gnu::noinline]] void ObjectTable::wait_and_enter(uintptr_t self) {
  for (;;) {
    std::this_thread::yield();
    uintptr_t expected = 0;
    const uintptr_t owner = owner_.load(std::memory_order_relaxed);
    if (owner == kPoisonedOwner) fatal_error(msg::kTablePoisoned);
    if (owner == 0 &&
        owner_.compare_exchange_weak(expected, self, std::memory_order_acquire, std::memory_order_relaxed))
      return;
  }
}

bool ObjectTable::enter_slowly(uintptr_t self) {
  uintptr_t expected = 0;
  if (!owner_.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) {
    if (expected == kPoisonedOwner) fatal_error(msg::kTablePoisoned);
    if (expected == self) fatal_error(msg::kTableReentered);
    wait_and_enter(self);
  }
  return !table_trace_armed();
}

ObjectTable::~ObjectTable() { std::free(slots_); }

template <class Body>
auto ObjectTable::locked(Body&& body) {
  enter();
  try {
    if constexpr (std::is_void_v<decltype(body())>) {
      body();
      leave();
    } else {
      auto result = body();
      leave();
      return result;
    }
  } catch (const std::bad_alloc&) {
    leave();  // only an insert allocates, and it changed nothing
    throw;
  } catch (...) {
    poison_and_leave();
    throw;
  }
}

ObjectTable::Lock::Lock(ObjectTable& table) : table_(table), unwinding_(std::uncaught_exceptions()) {
  table.enter();
}

ObjectTable::Lock::~Lock() {
  if (std::uncaught_exceptions() > unwinding_)
    table_.poison_and_leave();
  else
    table_.leave();
}

PyObject* ObjectTable::Lock::peek(uint32_t index) const {
  return index < table_.size_ ? table_.slots_[index].object : table_.pinned_object(index);
}

[[gnu::always_inline]] inline ObjectTable::Slot& ObjectTable::live_slot(uint32_t index) {
  if (index >= size_ || !slots_[index].object) fatal_error(msg::kDeadHandle);
  return slots_[index];
}

void ObjectTable::grow() {
  // Slots are plain data: the array moves as a whole. The indices from kPinnedBase on are the
  // pinned slots' (and the free list's end mark), never the array's.
  const std::size_t wanted = std::min<std::size_t>(std::max<std::size_t>(64, 2 * std::size_t{capacity_}), kPinnedBase);
  void* grown = std::realloc(slots_, wanted * sizeof(Slot));
  if (!grown) throw std::bad_alloc();
  slots_ = static_cast<Slot*>(grown);
  capacity_ = static_cast<uint32_t>(wanted);
}

uint32_t ObjectTable::insert_slot(PyObject* object) {
  uint32_t index;
  if (free_head_ != kNoSlot) {
    // A freed slot gave its object back when it was released.
    assert(slots_[free_head_].object == nullptr);
    index = take_free_slot(object);
  } else {
    if (size_ == kPinnedBase) fatal_error(msg::kTableFull);
    if (size_ == capacity_) grow();
    index = size_++;
    slots_[index] = Slot{object, 1, kNoSlot};
  }
  if (table_trace_matches(object)) write_table_trace_event(TableTraceEvent::Insert, index);
  return index;
}

[[gnu::always_inline]] inline void ObjectTable::retain_slot(uint32_t index) {
  Slot& slot = live_slot(index);
  if (table_trace_matches(slot.object)) write_table_trace_event(TableTraceEvent::Clone, index);
  if (slot.refcount == UINT32_MAX) fatal_error(msg::kHandleCountOverflow);
  ++slot.refcount;
}

[[gnu::always_inline]] inline PyObject* ObjectTable::release_slot(uint32_t index) {
  Slot& slot = live_slot(index);
  if (table_trace_matches(slot.object)) write_table_trace_event(TableTraceEvent::Release, index);
  if (--slot.refcount != 0) return nullptr;
  return give_slot_back(slot, index);
}

// Each operation poisons the table when a fatal error leaves it while the lock is held.
#define VELMOR_VISIT_STEP(body)                                             \
  do {                                                                      \
    if (!held_) [[unlikely]]                                                \
      fatal_error(msg::kVisitEnded);                                        \
    try {                                                                   \
      body;                                                                 \
    } catch (const std::bad_alloc&) {                                       \
      end(); /* only an insert allocates, and it changed nothing */         \
      throw;                                                                \
    } catch (...) {                                                         \
      if (held_) {                                                          \
        held_ = false;                                                      \
        plain_ = false;                                                     \
        table_.poison_and_leave();                                          \
      }                                                                     \
      end();                                                                \
      throw;                                                                \
    }                                                                       \
  } while (false)

PyObject* ObjectTable::Visit::checked_borrow(uint32_t index) {
  VELMOR_VISIT_STEP({
    if (PyObject* object = table_.pinned_object(index)) return object;
    return table_.live_slot(index).object;
  });
}

uint32_t ObjectTable::Visit::checked_insert(PyRef object) {
  assert(object);
  PyObject* raw = object.release();
  try {
    VELMOR_VISIT_STEP(return table_.insert_slot(raw));
  } catch (const std::bad_alloc&) {
    release_pyobject(raw);  // the table is unchanged
    throw;
  }
}

void ObjectTable::Visit::checked_retain(uint32_t index) {
  VELMOR_VISIT_STEP(if (!table_.pinned_object(index)) table_.retain_slot(index));
}

void ObjectTable::Visit::checked_release(uint32_t index) {
  VELMOR_VISIT_STEP({
    if (table_.pinned_object(index)) return;
    if (freed_count_ == kFreedCapacity) {
      // More freed objects than the visit keeps: give the lock back for a moment to drop them.
      end();
      table_.enter();
      held_ = true;
    }
    if (PyObject* freed = table_.release_slot(index)) freed_[freed_count_++] = freed;
  });
}

bool ObjectTable::Visit::release_last(uint32_t index) {
  Slot& slot = table_.slots_[index];  // in range and plain: release decided that
  if (slot.refcount != 1) return false;
  PyObject* object = slot.object;
  // A temporary's object that something else holds (an item read out of a container, a key
  // looked up) goes down by one here: it cannot reach zero, so nothing runs.
  if (Py_REFCNT(object) > 1) {
    Py_DECREF(object);
  } else if (freed_count_ < kFreedCapacity) {
    freed_[freed_count_++] = object;
  } else {
    return false;
  }
  table_.give_slot_back(slot, index);
  return true;
}

PyObject* ObjectTable::Visit::checked_release_keeping(uint32_t index) {
  VELMOR_VISIT_STEP(return table_.pinned_object(index) ? nullptr : table_.release_slot(index));
}

PyObject* ObjectTable::Visit::checked_take(uint32_t index) {
  VELMOR_VISIT_STEP({
    if (PyObject* pinned = table_.pinned_object(index)) return Py_NewRef(pinned);
    PyObject* object = table_.live_slot(index).object;
    // The slot's own reference where this was its last handle reference.
    if (PyObject* freed = table_.release_slot(index)) return freed;
    return Py_NewRef(object);
  });
}

#undef VELMOR_VISIT_STEP

void ObjectTable::Visit::drop_freed() {
  while (freed_count_ > 0) release_pyobject(freed_[--freed_count_]);
}

uint32_t ObjectTable::checked_insert(PyRef object) {
  assert(object);
  // The slot owns the reference from here on; if a fatal error stops the insert it is leaked
  // rather than left dangling in a slot. Out of memory, the table is unchanged and the
  // reference goes back with the exception.
  PyObject* raw = object.release();
  try {
    return locked([&] { return insert_slot(raw); });
  } catch (const std::bad_alloc&) {
    release_pyobject(raw);
    throw;
  }
}

void ObjectTable::checked_retain(uint32_t index) {
  if (pinned_object(index)) return;
  locked([&] { retain_slot(index); });
}

PyRef ObjectTable::checked_release(uint32_t index) {
  if (pinned_object(index)) return PyRef();
  return PyRef::steal(locked([&] { return release_slot(index); }));
}

PyRef ObjectTable::release_last(Slot* slot, uint32_t index) {
  if (slot->refcount == 1) [[likely]] {
    PyObject* object = give_slot_back(*slot, index);
    leave();
    return PyRef::steal(object);
  }
  leave();
  return checked_release(index);
}

PyObject* ObjectTable::checked_borrow(uint32_t index) {
  if (PyObject* object = pinned_object(index)) return object;
  return locked([&] { return live_slot(index).object; });
}

PyRef ObjectTable::take(uint32_t index) {
  if (Slot* slot = plain_slot(index, enter()); slot && slot->refcount != 0) [[likely]] {
    // The slot's own reference comes with the last handle reference.
    PyObject* const object =
        slot->refcount > 1 ? (--slot->refcount, Py_NewRef(slot->object)) : give_slot_back(*slot, index);
    leave();
    return PyRef::steal(object);
  }
  leave();
  if (PyObject* object = pinned_object(index)) return PyRef::borrow(object);
  PyObject* taken = locked([&]() -> PyObject* {
    Slot& slot = live_slot(index);
    PyObject* object = slot.object;
    if (release_slot(index)) return object;  // the slot's own reference comes with it
    Py_INCREF(object);
    return object;
  });
  return PyRef::steal(taken);
}

ObjectTable::Append ObjectTable::append_to_sole(uint32_t index, uint32_t tail, bool local, PyRef& freed) {
  const bool plain = enter();
  Slot* slot = plain_slot(index, plain);
  Slot* tail_slot = plain_slot(tail, plain);
  // A character's pinned tail (`s = s + c` over a str's characters) is read where it is and
  // gives nothing back.
  PyObject* const pinned_tail = plain && !tail_slot ? pinned_object(tail) : nullptr;
  // Two references to one slot would be more than the holders counted; two slots of one
  // object would be two Python references.
  const uint32_t holders = local ? 2 : 1;
  if (!slot || (!tail_slot && !pinned_tail) || (tail_slot && tail_slot->refcount == 0) ||
      slot->refcount != holders || Py_REFCNT(slot->object) != 1) [[unlikely]] {
    leave();
    return Append::Unchanged;
  }
  PyObject* tail_object = tail_slot ? tail_slot->object : pinned_tail;
  PyTypeObject* type = Py_TYPE(tail_object);
  if (Py_TYPE(slot->object) != type || (type != &PyUnicode_Type && type != &PyList_Type)) {
    leave();
    return Append::Unchanged;
  }
  if (type == &PyUnicode_Type) {
    // The slot's reference is the str's only one: nothing else can see it change. No Python
    // code runs here (exact str on both sides), and the memory it frees is plain.
    vm::append_to_sole_str(&slot->object, tail_object);
    if (!slot->object) [[unlikely]] {
      slot->object = Py_NewRef(Py_None);
      leave();
      return Append::Failed;
    }
  } else {
    // `tail` is another object (a second reference to this one would have been counted).
    // Growing the list copies the tail's item pointers and runs no Python code; nothing is
    // freed.
    const Py_ssize_t size = PyList_GET_SIZE(slot->object);
    if (PyList_SetSlice(slot->object, size, size, tail_object) != 0) {
      leave();
      PyErr_Clear();  // out of memory with the list unchanged: the caller makes a new list and reports
      return Append::Unchanged;
    }
  }
  slot->refcount = 1;
  if (!tail_slot) {
    leave();
    return Append::Done;
  }
  if (tail_slot->refcount > 1) [[likely]] {
    --tail_slot->refcount;
    leave();
    return Append::Done;
  }
  give_slot_back(*tail_slot, tail);
  // An object held elsewhere too (a piece read out of a list) cannot be deallocated here.
  if (Py_REFCNT(tail_object) > 1) [[likely]] {
    Py_DECREF(tail_object);
    leave();
    return Append::Done;
  }
  leave();
  freed = PyRef::steal(tail_object);
  return Append::Done;
}

bool ObjectTable::append_item_to_sole_list(uint32_t index, uint32_t handle_refs, PyObject* item) {
  Slot* slot = plain_slot(index, enter());
  if (!slot || handle_refs < 2 || slot->refcount != handle_refs || Py_REFCNT(slot->object) != 1 ||
      !PyList_CheckExact(slot->object)) {
    leave();
    return false;
  }
  // As for a list tail: the slot's reference is the list's only one; growing it copies one item
  // pointer (and takes a reference to the item) and frees nothing.
  const bool grown = PyList_Append(slot->object, item) == 0;
  if (grown) --slot->refcount;
  leave();
  if (!grown) PyErr_Clear();  // out of memory with the list unchanged: the general road reports it
  return grown;
}

bool ObjectTable::same_object(uint32_t a, uint32_t b) {
  PyObject* const x = pinned_object(a);
  PyObject* const y = pinned_object(b);
  if (x && y) return x == y;
  return locked([&] { return (x ? x : live_slot(a).object) == (y ? y : live_slot(b).object); });
}

uint32_t ObjectTable::pin_index_of(PyObject* object) {
  if (const uint32_t index = pinned_index_of(object)) return index;
  if (Py_TYPE(object) != &PyUnicode_Type || !PyUnicode_IS_READY(object) || PyUnicode_GET_LENGTH(object) != 1 ||
      !PyUnicode_CHECK_INTERNED(object))
    return 0;
  const Py_UCS4 code = PyUnicode_READ_CHAR(object, 0);
  // One interned str of a character at a time: while pinned it stays the interned one.
  if (code >= kCharacters || !pinned_[code] || pinned_[kCharacters + code]) return 0;
  pinned_[kCharacters + code] = Py_NewRef(object);
  return kPinnedInterned + code;
}

void ObjectTable::pin_characters() {
  for (uint32_t code = 0; code < kCharacters; ++code) {
    if (pinned_[code]) continue;
    // Python's own str of the character, shared: PyUnicode_FromOrdinal gives it for Latin-1.
    PyObject* const character = PyUnicode_FromOrdinal(static_cast<int>(code));
    if (!character) {
      PyErr_Clear();
      continue;
    }
    if (PyUnicode_CheckExact(character) && PyUnicode_GET_LENGTH(character) == 1)
      pinned_[code] = character;  // the pinned slot's reference, kept for ever
    else
      Py_DECREF(character);
  }
}

int ObjectTable::traverse(uint32_t index, uint32_t held, visitproc visit, void* arg) {
  // The collector can start inside one of this thread's own table operations: the attempt
  // then finds this thread's own id and visits nothing, like any attempt on a busy table.
  const uintptr_t self = this_thread_id();
  uintptr_t expected = 0;
  if (!owner_.compare_exchange_strong(expected, self, std::memory_order_acquire, std::memory_order_relaxed)) return 0;
  int result = 0;
  if (!poisoned() && index < size_ && slots_[index].object && slots_[index].refcount == held)
    result = visit(slots_[index].object, arg);
  leave();
  return result;
}

std::pair<uint64_t, uint64_t> ObjectTable::slot_totals() {
  Lock lock(*this);
  uint64_t occupied = 0, refs = 0;
  for (const Slot& s : std::span(slots_, size_)) {
    if (!s.object) continue;
    ++occupied;
    refs += s.refcount;
  }
  return {occupied, refs};
}

std::vector<SlotSnapshot> ObjectTable::snapshot() {
  std::vector<SlotSnapshot> out;
  Lock lock(*this);
  for (uint32_t i = 0; i < size_; ++i) {
    const Slot& s = slots_[i];
    if (s.object) out.push_back(SlotSnapshot{i, s.refcount, PyRef::borrow(s.object)});
  }
  return out;
}

std::pair<uint64_t, uint64_t> ObjectTable::slots_for_address(uintptr_t address) {
  Lock lock(*this);
  uint64_t count = 0, refs = 0;
  for (const Slot& s : std::span(slots_, size_)) {
    if (!s.object || reinterpret_cast<uintptr_t>(s.object) != address) continue;
    ++count;
    refs += s.refcount;
  }
  return {count, refs};
}

namespace table_detail {
constinit NeverDestroyed g_object_table;
}

uint32_t object_table_insert(PyRef object) {
  // A character's shared str takes its pinned slot; the reference handed in goes with `object`.
  if (const uint32_t pinned = object_table().pin_index_of(object.get())) return pinned;
  return object_table().insert(std::move(object));
}

PyRef object_table_get(uint32_t index) { return object_table().get(index); }

int traverse_held_slots(const std::unordered_map<uint32_t, uint32_t>& held, visitproc visit, void* arg) {
  for (const auto& [index, words] : held)
    if (int r = object_table().traverse(index, words, visit, arg)) return r;
  return 0;
}

LiveCounts collect_live_counts() {
  auto [occupied, refs] = object_table().slot_totals();
  return LiveCounts{occupied,
                    refs,
                    live_bigint_count.load(),
                    live_complex_count.load(),
                    live_struct_slot_count.load(),
                    live_func_slot_count.load()};
}

}  // namespace velmor::vm
