// OBJECT_TABLE: the process-wide table that owns every Python object a Value refers to. A tag-4
// word holds a slot index; each slot owns one Python reference and counts the handle
// references of the words that point at it. Freed slots are reused last-freed-first: the free
// list is threaded through the free slots themselves, so giving a slot back never allocates.
//
// One non-re-entrant lock guards the slots. Under it runs slot bookkeeping and, when the trace
// is armed, the writing of trace events; never Python code, never a second table operation.
//
// The lock is taken two ways. Its users hold the interpreter lock, except threads inside a
// sharing stretch (TableSharing, deferred_decref.h: a GilRelease stretch, the ND pool's run, a
// thread that may drop values at its exit), which are counted in the word that also holds the
// trace's state. With that word 0 no stretch is open, so every user holds the interpreter lock
// and nothing can run between a visit's load of the owner word and its store: enter() takes the
// lock by a plain store. Otherwise every visit takes the slow road, a compare-and-swap that
// excludes threads with and without the interpreter lock alike. The hand-over is sound both
// ways. A stretch is opened only by a thread holding the interpreter lock, outside any visit (a
// visit runs no Python code and never lets the interpreter lock go): no other thread can be
// inside a plain visit then, and a thread that comes to the table later either holds the
// interpreter lock (taken after the opener gave it up, which publishes the count) or was set to
// work by the opener; both read the count and take the slow road. A stretch closes after its
// last use of the table without the interpreter lock (possibly at a thread's exit, without it);
// the count reaches 0 only when no thread without the interpreter lock is left at the table,
// and the visits still in flight hold the lock by compare-and-swap, whose release a later plain
// visit reads before it reads the owner word free. The closing decrement is a release and the
// plain road's read of the word an acquire, so a plain visit sees every slot written in the
// stretch.
// Python references leave the table as PyRefs and are dropped by the caller after unlocking.
// A fatal error raised while the lock is held poisons the table; from then on every operation but
// garbage-collector traversal is fatal.
//
// Pinned slots: the indices at the top of the range, past every slot the array can hold, name
// objects that live as long as the interpreter: the one-character strs of Latin-1, CPython's
// shared one of each character and, where the interned str of a character is another object
// (a code's constant is interned), that one too. A pinned slot owns one Python reference for
// ever and counts nothing: a pinned word's clone and release are a test of its index, with no
// visit, and every operation that would count or free one does nothing to it. The inline
// operations decide a pinned word only where their common case declined it (it is out of the
// array's range), else the checked steps answer it; traversal, the totals and the snapshot leave
// it out, as no holder's word owns it. An object may have a pinned slot and ordinary ones at
// once: identity compares the objects.
#pragma once

#include <Python.h>
#include <pthread.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/value/py_ref.h"
#include "runtime/value/table_trace.h"
#include "runtime/value/value.h"

namespace velmor::vm {

namespace table_detail {
// A word that tells the live threads apart and is never 0: the thread pointer where it can be
// read with one instruction (the address of the thread's control block), else the pthread id
// (the address of its descriptor on the platforms we build for).
inline uintptr_t this_thread_id() {
#if defined(__x86_64__) || defined(__aarch64__)
  return reinterpret_cast<uintptr_t>(__builtin_thread_pointer());
#else
  return static_cast<uintptr_t>(pthread_self());
#endif
}
}  // namespace table_detail

struct LiveCounts {
  uint64_t occupied_slots;
  uint64_t handle_refs;  // summed refcounts of the occupied slots
  uint64_t bigints;
  uint64_t complexes;
  uint64_t struct_slots;
  uint64_t func_slots;

  friend bool operator==(const LiveCounts&, const LiveCounts&) = default;
};

struct SlotSnapshot {
  uint32_t index;
  uint32_t refcount;
  PyRef object;
};

class ObjectTable {
 public:
  constexpr ObjectTable() = default;
  ~ObjectTable();
  ObjectTable(const ObjectTable&) = delete;
  ObjectTable& operator=(const ObjectTable&) = delete;

  // Every operation takes the mutex itself and needs the interpreter lock (it moves Python
  // reference counts), except traverse, which runs inside the collector.

  // The first pinned index. The shared str of the character of Latin-1 `code` is at
  // kPinnedBase + code, its interned one where that is another object at kPinnedInterned + code:
  // the low byte of a pinned index is its character's code point.
  static constexpr uint32_t kPinnedBase = 0xFFFFFC00u;
  static constexpr uint32_t kCharacters = 256;
  static constexpr uint32_t kPinnedInterned = kPinnedBase + kCharacters;
  static constexpr uint32_t kPinnedCount = 2 * kCharacters;
  // The indices from kPinnedBase on are those whose high bits are all set.
  static_assert((~kPinnedBase & (~kPinnedBase + 1)) == 0 && kPinnedCount <= ~kPinnedBase + 1);
  // Whether a handle word's index is a pinned slot's (no ordinary slot reaches so far).
  static constexpr bool pinned(uint32_t index) { return index >= kPinnedBase; }
  // The code point of the character a pinned index names.
  static constexpr Py_UCS4 pinned_code_point(uint32_t index) { return index & (kCharacters - 1); }
  // The object of a pinned slot, borrowed; null for any other index, and before it is pinned.
  PyObject* pinned_object(uint32_t index) const {
    return index - kPinnedBase < kPinnedCount ? pinned_[index - kPinnedBase] : nullptr;
  }
  // The pinned index of `object` (borrowed) where it is a pinned str of its character, else 0
  // (never a pinned index). Runs no Python code and takes no lock.
  uint32_t pinned_index_of(PyObject* object) const {
    if (Py_TYPE(object) != &PyUnicode_Type || !PyUnicode_IS_READY(object) || PyUnicode_GET_LENGTH(object) != 1)
      return 0;
    const Py_UCS4 code = PyUnicode_READ_CHAR(object, 0);
    if (code >= kCharacters) return 0;
    if (pinned_[code] == object) return kPinnedBase + code;
    return pinned_[kCharacters + code] == object ? kPinnedInterned + code : 0;
  }
  // pinned_index_of, but an interned str of a character whose shared str it is not is pinned at
  // its first sight (it then stays interned for ever). Runs no Python code.
  uint32_t pin_index_of(PyObject* object);
  // Pins CPython's one-character str of each character of Latin-1, once, at the module's start
  // (with the interpreter lock); a character whose str cannot be had stays unpinned.
  void pin_characters();

  // Stores an owned reference with refcount 1; returns its slot index. A slot from the free
  // list is taken here; a new slot, and every case but the common one, takes the checked step.
  uint32_t insert(PyRef object) {
    if (enter() && free_head_ != kNoSlot) [[likely]] {
      const uint32_t index = take_free_slot(object.release());
      leave();
      return index;
    }
    leave();
    return checked_insert(std::move(object));
  }
  // One more handle reference on a live slot.
  void retain(uint32_t index) {
    if (!try_retain(index)) [[unlikely]]
      checked_retain(index);
  }
  // retain's common case alone (a live slot, no trace, a count below its limit): true when
  // done, false with nothing done. Calls nothing, so that a caller can keep its own slow road
  // out of line and the common case needs no saved registers.
  bool try_retain(uint32_t index) {
    if (!try_enter_plain()) [[unlikely]]
      return false;
    if (Slot* slot = plain_slot(index, true); slot && retainable(*slot)) [[likely]] {
      ++slot->refcount;
      leave();
      return true;
    }
    leave();
    return false;
  }
  // release's common case alone: one handle reference fewer on a slot that keeps others; true
  // when done, false with nothing done (the last reference, a dead handle, the trace armed).
  bool try_release(uint32_t index) {
    if (!try_enter_plain()) [[unlikely]]
      return false;
    if (Slot* slot = plain_slot(index, true); slot && slot->refcount > 1) [[likely]] {
      --slot->refcount;
      leave();
      return true;
    }
    leave();
    return false;
  }
  // One handle reference fewer; at zero the slot is freed and its object handed back for the
  // caller to drop (the PyRef does so when it goes, outside the lock). The last reference of a
  // slot is given back in the same visit as any other (the slot joins the free list in place:
  // nothing is allocated under the lock).
  PyRef release(uint32_t index) {
    if (Slot* slot = plain_slot(index, enter())) [[likely]] {
      if (slot->refcount > 1) [[likely]] {
        --slot->refcount;
        leave();
        return PyRef();
      }
      return release_last(slot, index);
    }
    leave();
    return checked_release(index);
  }
  // take of the handle words at `indices`, one after another, in one visit, when `accept` (shown
  // the slots' objects, borrowed) says so: the common case alone (the lock free, the trace not
  // armed, every slot live or pinned, no slot twice), as try_retain. True when done, each object in
  // `objects` with a new reference (the slot's own where this was its last handle reference);
  // false with nothing done. `accept` runs under the lock: it looks at the objects, nothing more.
  // Calls nothing out of line, so that an instruction's common case keeps its registers.
  template <std::size_t N, class Accept>
  bool try_take(const std::array<uint32_t, N>& indices, std::array<PyObject*, N>& objects, Accept accept) {
    return try_take(indices, objects, accept, std::make_index_sequence<N>());
  }
  // borrow of two live slots in one visit, the common case alone (the lock free, the trace not
  // armed, both slots live), as try_retain: true with both objects, false with nothing read.
  // Calls nothing and keeps no visit in memory, so that a caller that looks at two operands
  // where they are (a comparison of two locals) needs no saved registers for it.
  bool try_borrow_pair(uint32_t a, uint32_t b, PyObject*& first, PyObject*& second) {
    if (!try_enter_plain()) [[unlikely]]
      return false;
    const Slot* x = plain_slot(a, true);
    const Slot* y = plain_slot(b, true);
    first = x ? x->object : nullptr;
    second = y ? y->object : nullptr;
    leave();
    return first && second;
  }
  // A new reference to the slot's object (taken after the visit: the caller's handle keeps
  // the slot, and so the object, alive meanwhile).
  PyRef get(uint32_t index) { return PyRef::borrow(borrow(index)); }
  // The slot's object without a new reference, for a caller that holds a handle reference to
  // the slot for as long as it uses the object (the slot, and so the object, cannot go before).
  PyObject* borrow(uint32_t index) {
    const Slot* slot = plain_slot(index, enter());
    PyObject* object = slot ? slot->object : nullptr;  // null for a free slot
    leave();
    if (object) [[likely]]
      return object;
    return checked_borrow(index);
  }
  // get and release in one visit to the table: a new reference to the slot's object (the
  // slot's own when this was its last handle reference).
  PyRef take(uint32_t index);
  // Whether two live slots hold the same object.
  bool same_object(uint32_t a, uint32_t b);

  // Collector traversal of one slot for a holder whose words are `held` of the slot's handle
  // references. The slot holds one Python reference however many words share it, so only a
  // holder that has them all may report it: were two holders to report it, the collector would
  // count two references where the object has one, and could take an object that something it
  // cannot see (a running frame, a C caller) still holds for garbage and clear it. A slot whose
  // words are spread over several holders is reported by none: the collector then takes it for
  // held from outside, which can keep a cycle through it alive but never frees a live object.
  // Try-lock only: 0 without visiting when the table is busy, poisoned or the slot is not live.
  int traverse(uint32_t index, uint32_t held, visitproc visit, void* arg);

  // (occupied slots, summed refcounts); the cell counters are added by collect_live_counts.
  std::pair<uint64_t, uint64_t> slot_totals();
  std::vector<SlotSnapshot> snapshot();
  // (slots holding the object at this address, their summed refcounts)
  std::pair<uint64_t, uint64_t> slots_for_address(uintptr_t address);

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire) != 0; }

  // `s = s + t` without a copy: appends the str in slot `tail` to the exact str in slot `index`,
  // or the exact list there to the exact list in `index`, when `index` holds the only Python
  // reference to its object and has exactly the handle references of its holders: the
  // operand's, and for a local (`local`) the local's as well (a str may then be resized where
  // it is, or replaced by the joined str; a list grows where it is; the slot keeps its index).
  // Done: the reference to `tail` is given back in the same visit, and for a local the
  // operand's reference to `index` too (a temporary's word keeps its one); when that was the
  // tail's last, its object comes back in `freed` for the caller to drop. Unchanged, with
  // nothing consumed, in every other case, also while the trace is armed, and for a list that
  // could not grow (out of memory: the caller's new list reports it). Runs no Python code.
  // Failed, with nothing consumed: a str append ran out of memory; the str is gone and the
  // slot holds None.
  enum class Append { Done, Unchanged, Failed };
  Append append_to_sole(uint32_t index, uint32_t tail, bool local, PyRef& freed);
  // `xs = xs + [item]` without the one-item list: appends `item` (borrowed) to the exact list in
  // slot `index` when the slot has exactly
  // `handle_refs` handle references (its holders') and holds the only Python reference to it, and gives back one of the
  // slot's handle references (the operand's copy; never the last). False, with nothing changed,
  // in every other case, also while the trace is armed and when the list cannot grow. Runs no
  // Python code.
  bool append_item_to_sole_list(uint32_t index, uint32_t handle_refs, PyObject* item);

  // Several table operations in one visit, for an instruction that reads its operands, stores
  // its result and gives its operands back: the lock is taken once, at construction, and given
  // back at end() or destruction; objects freed by release() are dropped after that, outside
  // the lock. The same refusals as every table operation (re-entry, a poisoned table), and a
  // fatal error inside poisons the table. Between operations the holder runs no Python code.
  class Visit {
   public:
    explicit Visit(ObjectTable& table) : table_(table), held_(true), plain_(table.enter()) {}
    ~Visit() { end(); }
    Visit(const Visit&) = delete;
    Visit& operator=(const Visit&) = delete;

    // As the table operations of the same names. The common case (a live slot, no trace, a
    // count far from its limits) is decided here; every other case takes the checked step.
    PyObject* borrow(uint32_t index) {
      if (Slot* slot = table_.plain_slot(index, plain_); slot && slot->object) [[likely]]
        return slot->object;
      return checked_borrow(index);
    }
    // A slot from the free list is taken here; a new slot, and every case but the common one,
    // takes the checked step.
    uint32_t insert(PyRef object) {
      if (plain_ && table_.free_head_ != kNoSlot) [[likely]]
        return table_.take_free_slot(object.release());
      return checked_insert(std::move(object));
    }
    void retain(uint32_t index) {
      if (Slot* slot = table_.plain_slot(index, plain_); slot && retainable(*slot)) [[likely]] {
        ++slot->refcount;
        return;
      }
      if (pinned(index)) [[likely]]
        return;  // counts nothing
      checked_retain(index);
    }
    // The freed object, if any, is dropped at end(). The last reference of a temporary's slot
    // is given back here too while the visit has room for its object.
    // Only the count above one is decided inline: the last reference's step stays out of every
    // caller, which keeps the common case a handful of instructions without saved registers.
    void release(uint32_t index) {
      if (Slot* slot = table_.plain_slot(index, plain_)) [[likely]] {
        if (slot->refcount > 1) [[likely]] {
          --slot->refcount;
          return;
        }
        if (release_last(index)) [[likely]]
          return;
      } else if (pinned(index)) [[likely]] {
        return;  // a constant's character, most often: it counts nothing
      }
      checked_release(index);
    }
    // get and release in one step: a new reference to the slot's object, which is the slot's
    // own where this was its last handle reference (the slot freed, nothing to drop). For a
    // temporary handed on to a container (an item stored, a sequence built).
    PyObject* take(uint32_t index) {
      if (Slot* slot = table_.plain_slot(index, plain_)) [[likely]] {
        if (slot->refcount > 1) [[likely]] {
          --slot->refcount;
          return Py_NewRef(slot->object);
        }
        // A temporary's last reference: the slot goes back to the free list and hands its own
        // reference over.
        if (slot->refcount == 1) [[likely]]
          return table_.give_slot_back(*slot, index);
      }
      return checked_take(index);
    }
    // take of a handle whose slot this visit has already read live (borrow gave its object):
    // the slot is in range and the case plain, so only its count is looked at. The words of
    // one instruction are taken one after another this way (a dict's store or literal) after
    // one pass that reads them all. A word that borrow sent to its checked step, and a pinned
    // one, takes take's.
    PyObject* take_read(uint32_t index) {
      if (plain_ && !pinned(index)) [[likely]] {
        Slot& slot = table_.slots_[index];
        if (slot.refcount > 1) [[likely]] {
          --slot.refcount;
          return Py_NewRef(slot.object);
        }
        if (slot.refcount == 1) [[likely]]
          return table_.give_slot_back(slot, index);
      }
      return checked_take(index);
    }
    // release, but a freed object (the slot's last reference went) is handed to the caller,
    // to drop after end(), instead of being dropped at end(); null while the slot lives on.
    PyObject* release_keeping(uint32_t index) {
      if (Slot* slot = table_.plain_slot(index, plain_); slot && slot->refcount > 1) [[likely]] {
        --slot->refcount;
        return nullptr;
      }
      return checked_release_keeping(index);
    }
    // release and then insert of `object` (borrowed) in one step where the slot goes with this
    // release: the object then takes the slot the release frees, as the free list would hand it
    // back, and the old object comes back to be dropped after end(); null, with nothing done,
    // where the slot lives on or the case is not the common one.
    PyObject* reuse(uint32_t index, PyObject* object) {
      Slot* slot = table_.plain_slot(index, plain_);
      if (!slot || slot->refcount != 1) return nullptr;
      PyObject* old = slot->object;
      slot->object = Py_NewRef(object);
      return old;
    }
    // Whether a live slot has more handle references than one, so that giving one back leaves
    // it live (false also for a case the visit does not decide itself).
    bool shared(uint32_t index) {
      const Slot* slot = table_.plain_slot(index, plain_);
      return slot && slot->refcount > 1;
    }
    // insert of a str the caller owns that may be a character's pinned one: then its pinned
    // index, and the caller's reference dropped (the pinned slot keeps the str alive).
    uint32_t insert_str(PyObject* str) {
      if (const uint32_t pinned = table_.pinned_index_of(str)) {
        Py_DECREF(str);
        return pinned;
      }
      return insert(PyRef::steal(str));
    }
    // Whether the trace was not armed when the visit began (its events then keep the order of
    // the separate operations).
    bool plain() const { return plain_; }
    // Gives the lock back and drops the freed objects; later operations are refused.
    void end() {
      if (held_) {
        held_ = false;
        plain_ = false;
        table_.leave();
      }
      if (freed_count_ > 0) drop_freed();
    }

   private:
    [[gnu::noinline]] PyObject* checked_borrow(uint32_t index);
    [[gnu::noinline]] uint32_t checked_insert(PyRef object);
    [[gnu::noinline]] void checked_retain(uint32_t index);
    [[gnu::noinline]] void checked_release(uint32_t index);
    // The last handle reference of a live slot given back in the visit: the slot freed, and its
    // object's reference dropped here when another reference remains (an item its container
    // still holds: nothing can run), else kept for end() while the visit has room. False, with
    // nothing done, for every other case.
    [[gnu::noinline]] bool release_last(uint32_t index);
    [[gnu::noinline]] PyObject* checked_release_keeping(uint32_t index);
    [[gnu::noinline]] PyObject* checked_take(uint32_t index);
    [[gnu::noinline]] void drop_freed();

    static constexpr int kFreedCapacity = 4;
    ObjectTable& table_;
    bool held_;
    // Held, and the trace was not armed when the visit began (a visit is short and runs no
    // Python code, and the trace is armed from Python): the inline operations decide the common
    // case themselves.
    bool plain_;
    int freed_count_ = 0;
    PyObject* freed_[kFreedCapacity];
  };

  // Holds the table's mutex for a look at slots that must not change meanwhile. Refuses a
  // poisoned table and a thread that already holds it; poisons the table when a fatal error
  // unwinds through it.
  class Lock {
   public:
    explicit Lock(ObjectTable& table);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;
    // The object of a live slot, borrowed and valid while the lock is held; else null.
    PyObject* peek(uint32_t index) const;

   private:
    ObjectTable& table_;
    int unwinding_;
  };

 private:
  // A live slot has a count of at least one; a free slot a count of 0, no object, and the
  // index of the next free slot (the padding of the pair holds it).
  struct Slot {
    PyObject* object;  // owned; null when the slot is free
    uint32_t refcount;
    uint32_t next_free;
  };
  static constexpr uint32_t kNoSlot = UINT32_MAX;

  // try_take, unrolled (the words are one to three).
  template <std::size_t N, class Accept, std::size_t... I>
  bool try_take(const std::array<uint32_t, N>& indices, std::array<PyObject*, N>& objects, Accept& accept,
                std::index_sequence<I...>) {
    if (!try_enter_plain()) [[unlikely]]
      return false;
    const auto live = [&](std::size_t i) {
      const Slot* slot = plain_slot(indices[i], true);
      // A pinned character (`s.find("o")`) is as live as a slot, and counts nothing.
      PyObject* const object = slot ? slot->object : pinned_object(indices[i]);
      if (!object) return false;
      for (std::size_t j = 0; j < i; ++j)
        if (indices[j] == indices[i]) return false;
      objects[i] = object;
      return true;
    };
    if (!(live(I) && ...) || !accept(objects)) [[unlikely]] {
      leave();
      return false;
    }
    const auto take_one = [&](std::size_t i) {
      if (pinned(indices[i])) [[unlikely]] {
        Py_INCREF(objects[i]);
        return;
      }
      Slot& slot = slots_[indices[i]];
      if (slot.refcount > 1) [[likely]] {
        --slot.refcount;
        Py_INCREF(slot.object);
      } else {
        give_slot_back(slot, indices[i]);  // a temporary's word: its slot hands its reference over
      }
    };
    (take_one(I), ...);
    leave();
    return true;
  }
  // A live slot whose count can take one more: one compare for both (a free slot's count is 0).
  static bool retainable(const Slot& slot) { return slot.refcount - 1u < UINT32_MAX - 1u; }

  uint32_t insert_slot(PyObject* object);
  void retain_slot(uint32_t index);
  PyObject* release_slot(uint32_t index);
  Slot& live_slot(uint32_t index);
  // The head of the free list takes `object` (owned) with a count of 1; the list is not empty.
  uint32_t take_free_slot(PyObject* object) {
    const uint32_t index = free_head_;
    Slot& slot = slots_[index];
    free_head_ = slot.next_free;
    slot.object = object;
    slot.refcount = 1;
    return index;
  }
  // The live slot at `index` goes to the head of the free list; its object's reference comes
  // back to the caller.
  PyObject* give_slot_back(Slot& slot, uint32_t index) {
    PyObject* const object = slot.object;
    slot.object = nullptr;
    slot.refcount = 0;
    slot.next_free = free_head_;
    free_head_ = index;
    return object;
  }
  // Room for one more slot at the end; std::bad_alloc, with nothing changed, when there is none.
  void grow();

  // The slot at `index`, live or free, when `plain` (the lock held, the table sound and the
  // trace not armed: the case the inline operations decide themselves); the callers tell a
  // free slot by its count of 0. Null sends them to their checked versions, which take the
  // lock again and report, trace or free as the case needs.
  Slot* plain_slot(uint32_t index, bool plain) {
    if (!plain || index >= size_) [[unlikely]]
      return nullptr;
    // A slot in range is never null: the callers' test of the result then folds away.
    if (!slots_) __builtin_unreachable();
    return &slots_[index];
  }
  [[gnu::noinline]] uint32_t checked_insert(PyRef object);
  [[gnu::noinline]] void checked_retain(uint32_t index);
  [[gnu::noinline]] PyRef checked_release(uint32_t index);
  [[gnu::noinline]] PyObject* checked_borrow(uint32_t index);
  // release's last reference of a live slot, entered with the lock held and the case plain.
  // Kept out of line so that the common case (a count above one) inlines into every caller.
  [[gnu::noinline]] PyRef release_last(Slot* slot, uint32_t index);

  // The table's own operations hold the mutex through this rather than through Lock: the
  // same refusals, but a fatal error poisons the table from a handler instead of by counting
  // uncaught exceptions on every entry and exit.
  template <class Body>
  auto locked(Body&& body);
  // Takes the lock; whether the case is plain (the table sound, the trace not armed). With the
  // trace and sharing word 0 and the lock free (a poisoned table's never is, a re-entered one's
  // neither), one plain store of the owner word; the rest, and every visit while a sharing
  // stretch is open, out of line by compare-and-swap.
  bool enter() {
    const uintptr_t self = table_detail::this_thread_id();
    if (unshared_and_free()) [[likely]] {
      owner_.store(self, std::memory_order_relaxed);
      return true;
    }
    return enter_slowly(self);
  }
  // enter's common case alone: the lock taken and true when it was free and the case plain
  // and unshared; else false with the lock not held by this call (the refusals, and the
  // compare-and-swap of a shared table, are left to the full operation the caller falls back on).
  bool try_enter_plain() {
    if (!unshared_and_free()) [[unlikely]]
      return false;
    owner_.store(table_detail::this_thread_id(), std::memory_order_relaxed);
    return true;
  }
  // No sharing stretch open, the trace not armed, and the lock free. Only then may the lock be
  // taken by a plain store: every user holds the interpreter lock, this thread among them.
  bool unshared_and_free() const {
    return trace_detail::g_state.load(std::memory_order_acquire) == 0 &&
           owner_.load(std::memory_order_relaxed) == 0;
  }
  void leave() noexcept { owner_.store(0, std::memory_order_release); }
  // Gives the lock up for good after a fatal error inside it: the owner word keeps a value no
  // thread has, so every later attempt fails its compare-and-swap and refuses.
  void poison_and_leave() noexcept {
    poisoned_.store(1, std::memory_order_release);
    owner_.store(kPoisonedOwner, std::memory_order_release);
  }
  bool held_by_this_thread() const;

  // enter's other cases: the trace armed or not yet read, a sharing stretch open, the lock
  // held (by another thread in a stretch, by this one, or poisoned). Takes it by
  // compare-and-swap.
  [[gnu::noinline]] bool enter_slowly(uintptr_t self);
  void wait_and_enter(uintptr_t self);

  std::atomic<uint8_t> poisoned_{0};
  // The lock: the thread holding it (its pthread id), 0 when free, kPoisonedOwner for ever once
  // the table is poisoned. Taken from 0 by a plain store while no sharing stretch is open, else
  // by a compare-and-swap; a thread reading its own id here knows it holds the lock.
  static constexpr uintptr_t kPoisonedOwner = 1;
  std::atomic<uintptr_t> owner_{0};
  // The slots as one array (a raw one, so that the common paths load the base and compare the
  // size, nothing more).
  Slot* slots_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
  uint32_t free_head_ = kNoSlot;
  // The pinned slots' objects, each holding a reference for ever; null before pin_characters.
  PyObject* pinned_[kPinnedCount] = {};
};

namespace table_detail {
// Constant-initialised storage that is never destroyed (Python references in the table must not
// be dropped after the interpreter is gone): no guard to test on each use.
union NeverDestroyed {
  ObjectTable table;
  constexpr NeverDestroyed() : table() {}
  ~NeverDestroyed() {}
};
// Hidden in the declaration too, as the trace word: the inline operations address its fields
// directly.
[[gnu::visibility("hidden")]] extern NeverDestroyed g_object_table;
}  // namespace table_detail

// The process-wide table.
inline ObjectTable& object_table() { return table_detail::g_object_table.table; }

uint32_t object_table_insert(PyRef object);
PyRef object_table_get(uint32_t index);

// A handle word for an owned reference.
inline Value handle_from_pyobject(PyRef object, bool nan_float = false) {
  return handle_value(object_table_insert(std::move(object)), nan_float);
}

// Collector visits of the slots a holder's handle words reference, `held` words per slot
// (ObjectTable::traverse); stops at the first non-zero visit.
int traverse_held_slots(const std::unordered_map<uint32_t, uint32_t>& held, visitproc visit, void* arg);

// Collector visits of the handles among `values` (a range of Value, or of anything `project`
// turns into a Value, such as map entries), all of one holder: each slot at most once, and only
// when these words are all its handle references; stops at the first non-zero visit.
template <class Range, class Project>
int traverse_handles(const Range& values, Project project, visitproc visit, void* arg) {
  std::unordered_map<uint32_t, uint32_t> held;
  for (const auto& entry : values) {
    Value v = project(entry);
    if (v.is(Tag::Handle)) ++held[v.index()];
  }
  return traverse_held_slots(held, visit, arg);
}
template <class Range>
int traverse_handles(const Range& values, visitproc visit, void* arg) {
  return traverse_handles(values, [](const auto& v) -> Value { return v; }, visit, arg);
}

LiveCounts collect_live_counts();

}  // namespace velmor::vm
