#include <gtest/gtest.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <thread>
#include <vector>

#include "runtime/module_registration.h"
#include "runtime/value/deferred_decref.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/object_table.h"
#include "runtime/value/table_trace.h"
#include "values_fixture.h"

namespace velmor::vm {
namespace {

using testing::VmContextTest;

PyRef new_list() { return PyRef::steal(PyList_New(0)); }

int count_visits(PyObject*, void* arg) {
  ++*static_cast<int*>(arg);
  return 0;
}
int stop_at_first(PyObject*, void*) { return 7; }

TEST(ObjectTable, FreedSlotsAreReusedLastFreedFirst) {
  ObjectTable table;
  uint32_t a = table.insert(new_list());
  uint32_t b = table.insert(new_list());
  table.release(a);
  uint32_t c = table.insert(new_list());
  EXPECT_EQ(c, a);
  table.release(b);
  table.release(c);
  uint32_t d = table.insert(new_list());
  EXPECT_EQ(d, c);
  uint32_t e = table.insert(new_list());
  EXPECT_EQ(e, b);
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{2, 2}));
  table.release(d);
  table.release(e);
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

// Slots freed by each road (a release, a visit's release and take) go onto one free list that
// hands them back last-freed-first, also after the slot array has grown and moved.
TEST(ObjectTable, FreedSlotsComeBackInOrderAcrossGrowthAndEveryRoad) {
  ObjectTable table;
  std::vector<uint32_t> slots;
  for (int i = 0; i < 300; ++i) slots.push_back(table.insert(new_list()));
  std::vector<uint32_t> freed;
  for (std::size_t i = 0; i < slots.size(); i += 3) {
    table.release(slots[i]);
    ObjectTable::Visit visit(table);
    visit.release(slots[i + 1]);
    PyRef taken = PyRef::steal(visit.take(slots[i + 2]));
    freed.insert(freed.end(), {slots[i], slots[i + 1], slots[i + 2]});
  }
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{0, 0}));
  for (auto it = freed.rbegin(); it != freed.rend(); ++it) EXPECT_EQ(table.insert(new_list()), *it);
  EXPECT_EQ(table.insert(new_list()), 300u);  // the list used up: a new slot at the end
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{301, 301}));
  for (uint32_t i = 0; i <= 300; ++i) table.release(i);
}

// The try steps decide the common case only: anything else is false with nothing changed, and
// a lock they could not take is still its holder's.
TEST(ObjectTable, TryStepsLeaveEveryOtherCaseUntouched) {
  ObjectTable table;
  PyRef object = new_list();
  const uint32_t i = table.insert(object.clone());
  EXPECT_FALSE(table.try_release(i));  // the last reference
  EXPECT_FALSE(table.try_retain(i + 1));
  EXPECT_FALSE(table.try_release(i + 1));
  EXPECT_TRUE(table.try_retain(i));
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 2}));
  {
    ObjectTable::Lock held(table);
    EXPECT_FALSE(table.try_retain(i));
    EXPECT_FALSE(table.try_release(i));
    int visits = 0;
    EXPECT_EQ(table.traverse(i, 1, count_visits, &visits), 0);  // still held
    EXPECT_EQ(visits, 0);
  }
  EXPECT_TRUE(table.try_release(i));
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_THROW(table.retain(i + 1), FatalError);  // poisons
  EXPECT_FALSE(table.try_retain(i));
  EXPECT_FALSE(table.try_release(i));
}

// try_take takes every word or none: a refused check, a free slot, a slot named twice, the lock
// held and a poisoned table leave every count as it was; a taken word hands over a reference of
// its own, and a slot's last one the slot's (the slot back on the free list).
TEST(ObjectTable, TryTakeTakesEveryWordOrNone) {
  ObjectTable table;
  PyRef list = new_list();
  PyRef text = PyRef::steal(PyUnicode_FromString("k"));
  const Py_ssize_t list_alone = Py_REFCNT(list.get());
  const uint32_t held = table.insert(list.clone());
  table.retain(held);  // two words: a local's and the operand's
  const uint32_t temporary = table.insert(text.clone());
  const auto accept = [](const std::array<PyObject*, 2>& o) { return PyList_CheckExact(o[0]) && PyUnicode_CheckExact(o[1]); };
  std::array<PyObject*, 2> objects{};
  const std::pair<uint64_t, uint64_t> before{2, 3};
  EXPECT_FALSE(table.try_take(std::array<uint32_t, 2>{temporary, held}, objects, accept));  // types swapped
  EXPECT_FALSE(table.try_take(std::array<uint32_t, 2>{held, held}, objects, [](const auto&) { return true; }));
  EXPECT_FALSE(table.try_take(std::array<uint32_t, 2>{held, temporary + 1}, objects, accept));  // past the end
  {
    ObjectTable::Lock lock(table);
    EXPECT_FALSE(table.try_take(std::array<uint32_t, 2>{held, temporary}, objects, accept));
  }
  EXPECT_EQ(table.slot_totals(), before);
  EXPECT_EQ(Py_REFCNT(list.get()), list_alone + 1);

  ASSERT_TRUE(table.try_take(std::array<uint32_t, 2>{held, temporary}, objects, accept));
  EXPECT_EQ(objects[0], list.get());
  EXPECT_EQ(objects[1], text.get());
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(Py_REFCNT(list.get()), list_alone + 2);  // the slot's and the one taken
  EXPECT_EQ(table.insert(new_list()), temporary);  // the temporary's slot was freed
  Py_DECREF(objects[0]);
  Py_DECREF(objects[1]);
  std::array<PyObject*, 1> alone{};
  EXPECT_FALSE(table.try_take(std::array<uint32_t, 1>{temporary + 1}, alone, [](const auto&) { return true; }));
  EXPECT_THROW(table.retain(temporary + 1), FatalError);  // poisons
  EXPECT_FALSE(table.try_take(std::array<uint32_t, 1>{held}, alone, [](const auto&) { return true; }));
}

TEST(ObjectTable, ReleaseHandsTheObjectBackOnlyAtZero) {
  ObjectTable table;
  PyRef obj = new_list();
  uint32_t i = table.insert(obj.clone());
  table.retain(i);
  EXPECT_FALSE(table.release(i));
  PyRef back = table.release(i);
  EXPECT_EQ(back.get(), obj.get());
  // With room left in the free list the last reference goes back in the same step as any
  // other: the object still comes back, and the slot is free for the next insert.
  uint32_t j = table.insert(obj.clone());
  EXPECT_EQ(j, i);
  PyRef again = table.release(j);
  EXPECT_EQ(again.get(), obj.get());
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(table.insert(obj.clone()), i);
  EXPECT_EQ(table.release(i).get(), obj.get());
}

TEST(ObjectTable, TakeReadsAndReleasesInOneStep) {
  ObjectTable table;
  PyRef obj = new_list();
  const Py_ssize_t alone = Py_REFCNT(obj.get());
  uint32_t i = table.insert(obj.clone());
  table.retain(i);
  PyRef first = table.take(i);  // the slot keeps its own reference
  EXPECT_EQ(first.get(), obj.get());
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(Py_REFCNT(obj.get()), alone + 2);
  PyRef last = table.take(i);  // the slot's reference comes out with its last handle
  EXPECT_EQ(last.get(), obj.get());
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{0, 0}));
  EXPECT_EQ(Py_REFCNT(obj.get()), alone + 2);
  EXPECT_THROW(table.take(i), FatalError);
  EXPECT_TRUE(table.poisoned());
}

// A character's pinned slot counts nothing on any road, in a visit or not: reads give its str,
// counts and releases leave it, the totals, the traversal and the str's own count as they were,
// and the roads that would free or reuse a slot decline it.
TEST(ObjectTable, PinnedSlotsCountNothingOnEveryRoad) {
  ObjectTable table;
  table.pin_characters();
  PyRef shared = PyRef::steal(PyUnicode_FromOrdinal('e'));
  const uint32_t e = table.pin_index_of(shared.get());
  ASSERT_TRUE(ObjectTable::pinned(e));
  EXPECT_EQ(ObjectTable::pinned_code_point(e), static_cast<Py_UCS4>('e'));
  const Py_ssize_t count = Py_REFCNT(shared.get());
  const uint32_t list = table.insert(new_list());
  table.retain(e);
  EXPECT_FALSE(table.release(e));
  EXPECT_FALSE(table.release(e));
  EXPECT_EQ(table.borrow(e), shared.get());
  EXPECT_EQ(table.take(e).get(), shared.get());
  PyRef other = new_list();
  PyObject* taken[2] = {};
  {
    ObjectTable::Visit visit(table);
    EXPECT_EQ(visit.borrow(e), shared.get());
    visit.retain(e);
    visit.release(e);
    visit.release(e);
    taken[0] = visit.take(e);
    taken[1] = visit.take_read(e);
    EXPECT_EQ(visit.release_keeping(e), nullptr);
    EXPECT_EQ(visit.reuse(e, other.get()), nullptr);
    EXPECT_EQ(visit.insert_str(Py_NewRef(shared.get())), e);
  }
  EXPECT_EQ(taken[0], shared.get());
  EXPECT_EQ(taken[1], shared.get());
  Py_DECREF(taken[0]);
  Py_DECREF(taken[1]);
  EXPECT_EQ(Py_REFCNT(shared.get()), count);
  int visits = 0;
  EXPECT_EQ(table.traverse(e, 1, count_visits, &visits), 0);
  EXPECT_EQ(visits, 0);
  EXPECT_TRUE(table.same_object(e, e));
  EXPECT_FALSE(table.same_object(e, list));
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_EQ(table.snapshot().size(), 1u);
  table.release(list);
}

// Only a character's own strs are pinned: its shared one, and an interned one that is another
// object (a slot of its own, its identity kept apart); a str of one character made apart, a
// wider character and a longer str are not.
TEST(ObjectTable, OnlyACharactersSharedAndInternedStrsArePinned) {
  ObjectTable table;
  EXPECT_EQ(table.pin_index_of(PyRef::steal(PyUnicode_FromOrdinal('a')).get()), 0u);  // nothing pinned yet
  table.pin_characters();
  const auto made_apart = [](Py_UCS1 code) {
    PyObject* str = PyUnicode_New(1, 127);
    PyUnicode_1BYTE_DATA(str)[0] = code;
    return str;
  };
  PyRef apart = PyRef::steal(made_apart(7));
  EXPECT_EQ(table.pin_index_of(apart.get()), 0u);
  PyObject* interned = made_apart(7);
  PyUnicode_InternInPlace(&interned);
  PyRef own = PyRef::steal(interned);
  PyRef shared = PyRef::steal(PyUnicode_FromOrdinal(7));
  const uint32_t index = table.pin_index_of(own.get());
  ASSERT_NE(own.get(), shared.get());
  EXPECT_EQ(index, ObjectTable::kPinnedInterned + 7);
  EXPECT_EQ(table.pin_index_of(own.get()), index);
  EXPECT_EQ(table.pinned_index_of(own.get()), index);
  EXPECT_EQ(table.pin_index_of(shared.get()), ObjectTable::kPinnedBase + 7);
  EXPECT_EQ(ObjectTable::pinned_code_point(index), 7u);
  EXPECT_FALSE(table.same_object(index, ObjectTable::kPinnedBase + 7));
  EXPECT_EQ(table.pin_index_of(PyRef::steal(PyUnicode_FromOrdinal(0x436)).get()), 0u);
  EXPECT_EQ(table.pin_index_of(PyRef::steal(PyUnicode_FromString("ab")).get()), 0u);
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{0, 0}));
}

TEST(ObjectTable, AVisitTakeHandsTheLastReferenceOver) {
  ObjectTable table;
  PyRef obj = new_list();
  const Py_ssize_t alone = Py_REFCNT(obj.get());
  const uint32_t i = table.insert(obj.clone());
  table.retain(i);
  PyRef first;
  PyRef last;
  {
    ObjectTable::Visit visit(table);
    first = PyRef::steal(visit.take(i));  // another handle remains: a new reference
    EXPECT_EQ(first.get(), obj.get());
    EXPECT_EQ(Py_REFCNT(obj.get()), alone + 2);
    last = PyRef::steal(visit.take(i));  // the last handle: the slot's own reference, the slot freed
    EXPECT_EQ(last.get(), obj.get());
    EXPECT_EQ(Py_REFCNT(obj.get()), alone + 2);
    EXPECT_EQ(visit.insert(new_list()), i);  // the freed slot is reused first
  }
  EXPECT_EQ(Py_REFCNT(obj.get()), alone + 2);  // nothing was left to drop at the visit's end
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1}));
  table.release(i);
  ObjectTable dead_handles;
  try {
    ObjectTable::Visit visit(dead_handles);
    visit.take(3);
    FAIL();
  } catch (const FatalError&) {
  }
  EXPECT_TRUE(dead_handles.poisoned());
}

// Objects that only the table holds (their drop may run a finaliser): whether each still lives
// is read through a weak reference.
struct Watched {
  PyRef object;
  PyRef weak;
  bool alive() const { return PyWeakref_GetObject(weak.get()) != Py_None; }
};
Watched watched_object() {
  static PyObject* type = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){}", "W");
  Watched w{PyRef::steal(PyObject_CallNoArgs(type)), PyRef()};
  w.weak = PyRef::steal(PyWeakref_NewRef(w.object.get(), nullptr));
  return w;
}

TEST(ObjectTable, AVisitDropsFreedObjectsOnlyAfterItEnds) {
  ObjectTable table;
  std::vector<Watched> objects;
  std::vector<uint32_t> slots;
  for (int k = 0; k < 6; ++k) {
    objects.push_back(watched_object());
    slots.push_back(table.insert(std::move(objects.back().object)));  // the table's only
  }
  {
    ObjectTable::Visit visit(table);
    visit.retain(slots[1]);
    for (int k = 0; k < 5; ++k) visit.release(slots[k]);  // slot 1 stays: it was retained
    EXPECT_TRUE(objects[0].alive() && objects[4].alive());  // four freed objects wait
    visit.release(slots[5]);  // a fifth: the visit gives the lock back for a moment to drop the four
    EXPECT_FALSE(objects[0].alive() || objects[2].alive() || objects[3].alive() || objects[4].alive());
    EXPECT_TRUE(objects[5].alive());
    EXPECT_EQ(visit.insert(new_list()), slots[5]);  // the last freed slot is reused first
    visit.end();
    EXPECT_FALSE(objects[5].alive());
    EXPECT_THROW(visit.borrow(slots[1]), FatalError);  // refused: the lock is no longer held
  }
  EXPECT_FALSE(table.poisoned());
  EXPECT_TRUE(objects[1].alive());
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{2, 2}));
}

TEST(ObjectTable, AVisitGivesBackAnObjectHeldElsewhereAtOnce) {
  // A temporary's slot whose object a container still holds (an item read, a key looked up):
  // its reference goes down in the visit, with room left for the freed objects that may run code.
  ObjectTable table;
  std::vector<PyRef> held;
  std::vector<uint32_t> slots;
  for (int k = 0; k < 6; ++k) {
    held.push_back(new_list());
    slots.push_back(table.insert(held.back().clone()));
  }
  Watched sole = watched_object();
  const uint32_t sole_slot = table.insert(std::move(sole.object));
  {
    ObjectTable::Visit visit(table);
    EXPECT_EQ(visit.borrow(slots[0]), held[0].get());
    for (uint32_t slot : slots) visit.release(slot);
    for (const PyRef& object : held) EXPECT_EQ(Py_REFCNT(object.get()), 1);
    visit.release(sole_slot);
    EXPECT_TRUE(sole.alive());  // no other holder: dropped only once the visit ends
    EXPECT_EQ(visit.insert(new_list()), sole_slot);
    EXPECT_EQ(visit.insert(new_list()), slots[5]);
  }
  EXPECT_FALSE(sole.alive());
  EXPECT_FALSE(table.poisoned());
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{2, 2}));
}

TEST(ObjectTable, ReentryAndDeadHandlesInAVisitAreFatal) {
  ObjectTable table;
  uint32_t i = table.insert(new_list());
  try {
    ObjectTable::Visit visit(table);
    table.retain(i);  // would deadlock: refused
    FAIL();
  } catch (const FatalError&) {
  }
  ObjectTable dead_handles;
  try {
    ObjectTable::Visit visit(dead_handles);
    visit.release(3);
    FAIL();
  } catch (const FatalError&) {
  }
  EXPECT_TRUE(dead_handles.poisoned());
}

// Counts moved by several threads at once, through the table's own operations and through
// visits, all end exact: no update slips past the lock. Each thread takes the interpreter lock
// and lets it go for its work, which opens the sharing stretch it works in; this thread lets the
// lock go without one.
TEST(ObjectTable, CountsMovedFromManyThreadsStayExact) {
  ObjectTable table;
  PyRef object = new_list();
  const uint32_t i = table.insert(object.clone());
  constexpr int kThreads = 4, kRounds = 20000;
  std::vector<std::thread> threads;
  PyThreadState* const self = PyEval_SaveThread();
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      GilGuard gil;
      GilRelease released;
      for (int r = 0; r < kRounds; ++r) {
        table.retain(i);
        {
          ObjectTable::Visit visit(table);
          EXPECT_EQ(visit.borrow(i), object.get());
          visit.retain(i);
          visit.retain(i);
          visit.release(i);
        }
        EXPECT_FALSE(table.release(i));  // never the last: this thread's visit left one
        ObjectTable::Visit visit(table);
        visit.release(i);
      }
    });
  for (std::thread& t : threads) t.join();
  PyEval_RestoreThread(self);
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_FALSE(table.poisoned());
  table.release(i);
}

// While a sharing stretch is open, this thread keeps the interpreter lock and moves counts
// through every road, the inline ones included, against a thread that works without it: the
// visits of both take the lock by compare-and-swap, so the counts end exact. (A plain store
// on this side would let the other thread's updates slip between its load and store.)
TEST(ObjectTable, VisitsWhileAStretchIsOpenTakeTheLock) {
  ObjectTable table;
  PyRef object = new_list();
  const uint32_t i = table.insert(object.clone());
  constexpr int kRounds = 200000;
  const auto churn = [&] {
    for (int r = 0; r < kRounds; ++r) {
      if (!table.try_retain(i)) table.retain(i);
      {
        ObjectTable::Visit visit(table);
        visit.retain(i);
        visit.release(i);
      }
      PyObject* first = nullptr;
      PyObject* second = nullptr;
      if (table.try_borrow_pair(i, i, first, second)) {
        EXPECT_EQ(first, object.get());
      }
      if (!table.try_release(i)) {
        EXPECT_FALSE(table.release(i));
      }
    }
  };
  {
    TableSharing sharing;
    std::thread other(churn);
    churn();
    other.join();
  }
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1}));
  EXPECT_FALSE(table.poisoned());

  // The inline roads, which take the lock by a store, decline while a stretch is open (the full
  // operations they fall back on take it by compare-and-swap), and serve again once it ends.
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  std::array<PyObject*, 1> taken{};
  const auto accept = [](const std::array<PyObject*, 1>&) { return true; };
  for (const bool shared : {true, false}) {
    std::optional<TableSharing> sharing;
    if (shared) sharing.emplace();
    EXPECT_EQ(table.try_retain(i), !shared) << shared;
    if (shared) table.retain(i);
    EXPECT_EQ(table.try_borrow_pair(i, i, first, second), !shared) << shared;
    EXPECT_EQ(table.try_take(std::array<uint32_t, 1>{i}, taken, accept), !shared) << shared;
    if (shared) taken[0] = table.take(i).release();
    Py_DECREF(taken[0]);
    EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1})) << shared;
  }
  table.release(i);
}

// The sharing count rises for each open stretch and falls as each ends: a GilRelease stretch,
// and a thread other than the main one that keeps values in its thread-locals, once however
// often it asks, until it has exited. The main thread's ask opens nothing.
TEST(TableSharing, StretchesCountWhileOpen) {
  const auto open = [] { return trace_detail::g_state.load() / trace_detail::kSharing; };
  EXPECT_EQ(open(), 0u);
  share_table_until_thread_exit();
  EXPECT_EQ(open(), 0u);
  std::atomic<bool> asked{false}, finish{false};
  {
    GilRelease released;
    EXPECT_EQ(open(), 1u);
    std::thread keeper([&] {
      {
        GilGuard gil;
        share_table_until_thread_exit();
        share_table_until_thread_exit();
      }
      asked = true;
      while (!finish) std::this_thread::yield();
    });
    while (!asked) std::this_thread::yield();
    EXPECT_EQ(open(), 2u);
    finish = true;
    keeper.join();
    EXPECT_EQ(open(), 1u);
  }
  EXPECT_EQ(open(), 0u);
}

// An open stretch is no trace: the trace's own test of the shared word stays unarmed, and arms
// and disarms with the setter as before.
TEST(TableSharing, LeavesTheTraceAsItWas) {
  PyRef object = new_list();
  TableSharing sharing;
  EXPECT_FALSE(table_trace_armed());
  EXPECT_FALSE(table_trace_matches(object.get()));
  set_table_trace_ptr(reinterpret_cast<uintptr_t>(object.get()));
  EXPECT_TRUE(table_trace_matches(object.get()));
  set_table_trace_ptr(0);
  EXPECT_FALSE(table_trace_armed());
}

TEST(ObjectTable, TraversalNeverWaitsForTheLock) {
  ObjectTable table;
  uint32_t i = table.insert(new_list());
  int visits = 0;

  {
    // Held by this thread: the collector ran inside one of our own table operations.
    ObjectTable::Lock held(table);
    EXPECT_EQ(table.traverse(i, 1, count_visits, &visits), 0);
  }
  std::atomic<bool> locked{false}, done{false};
  TableSharing sharing;  // the holder has no interpreter lock
  std::thread holder([&] {
    ObjectTable::Lock held(table);
    locked = true;
    while (!done) std::this_thread::yield();
  });
  while (!locked) std::this_thread::yield();
  EXPECT_EQ(table.traverse(i, 1, count_visits, &visits), 0);
  done = true;
  holder.join();
  EXPECT_EQ(visits, 0);

  EXPECT_EQ(table.traverse(i, 1, count_visits, &visits), 0);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(table.traverse(i + 1, 1, count_visits, &visits), 0);  // out of range: nothing
  EXPECT_EQ(visits, 1);
  table.release(i);
}

TEST_F(VmContextTest, TraverseHandlesVisitsASlotOnceAndOnlyForTheHolderOfAllItsWords) {
  // Each word owns its handle reference, as in a scope or a map.
  Value h1 = handle_from_pyobject(new_list());
  Value h2 = handle_from_pyobject(new_list());
  std::vector<Value> holder{h1, small_int(3), clone_value(h1), h2, kNil, clone_value(h2)};
  int visits = 0;
  EXPECT_EQ(traverse_handles(holder, count_visits, &visits), 0);
  EXPECT_EQ(visits, 2);
  EXPECT_EQ(traverse_handles(holder, stop_at_first, nullptr), 7);

  // h2's words split over two holders: its one Python reference is reported by neither, where
  // two reports would count two.
  std::vector<Value> other{clone_value(h2)};
  visits = 0;
  EXPECT_EQ(traverse_handles(holder, count_visits, &visits), 0);
  EXPECT_EQ(visits, 1);
  EXPECT_EQ(traverse_handles(other, count_visits, &visits), 0);
  EXPECT_EQ(visits, 1);
  for (Value v : holder) drop_value(v);
  for (Value v : other) drop_value(v);
}

TEST(ObjectTable, AFatalErrorUnderTheLockPoisonsIt) {
  ObjectTable table;
  uint32_t i = table.insert(new_list());
  try {
    table.retain(i + 5);
    FAIL() << "a dead handle must be fatal";
  } catch (const FatalError& e) {
    EXPECT_STREQ(e.what(), "ObjectTable: dead handle");
  }
  EXPECT_TRUE(table.poisoned());
  EXPECT_THROW(table.retain(i), FatalError);
  EXPECT_THROW((void)table.insert(new_list()), FatalError);
  int visits = 0;
  EXPECT_EQ(table.traverse(i, 1, count_visits, &visits), 0);
  EXPECT_EQ(visits, 0);
}

TEST(ObjectTable, ReleasedSlotIsDead) {
  ObjectTable table;
  uint32_t i = table.insert(new_list());
  table.release(i);
  EXPECT_THROW(table.release(i), FatalError);
}

TEST(ObjectTable, TakingTheLockTwiceIsFatalNotADeadlock) {
  ObjectTable table;
  uint32_t i = table.insert(new_list());
  try {
    ObjectTable::Lock held(table);
    table.retain(i);
    FAIL();
  } catch (const FatalError&) {
  }
  EXPECT_TRUE(table.poisoned());
}

TEST_F(VmContextTest, ReferencesDroppedWithoutTheGilWaitForTheNextHolder) {
  PyRef obj = new_list();
  Value h = handle_from_pyobject(obj.clone());
  Py_ssize_t before = Py_REFCNT(obj.get());
  std::size_t queued = deferred_decref_count();

  {
    TableSharing sharing;
    std::thread([h] { drop_value(h); }).join();
  }
  EXPECT_EQ(Py_REFCNT(obj.get()), before);
  EXPECT_EQ(deferred_decref_count(), queued + 1);
  {
    GilRelease released;
    std::thread([] { GilGuard gil; }).join();
  }
  EXPECT_EQ(Py_REFCNT(obj.get()), before - 1);
  EXPECT_EQ(deferred_decref_count(), 0u);
}

// `s = s + t` extends the str only when the slot is its sole holder with the handle references
// of its holders (a local's two: the local's and the operand's; a temporary's one); otherwise
// nothing changes and nothing is given back (the caller then makes a new str). Done gives back
// the tail's reference, freeing its slot when that was its last, and a local's operand copy.
TEST(ObjectTable, AppendToSoleStrOnlyWhenNothingElseHoldsIt) {
  using Append = ObjectTable::Append;
  struct Case {
    const char* name;
    bool str_in_slot;
    bool extra_python_ref;
    bool local;
    uint32_t handle_refs;
    uint32_t tail_refs;
    Append result;
  };
  const Case cases[] = {
      {"sole holder, the tail's last reference", true, false, true, 2, 1, Append::Done},
      {"sole holder, the tail held twice", true, false, true, 2, 2, Append::Done},
      {"a temporary", true, false, false, 1, 2, Append::Done},
      {"another handle reference", true, false, true, 3, 1, Append::Unchanged},
      {"a temporary with another handle reference", true, false, false, 2, 1, Append::Unchanged},
      {"another Python reference", true, true, true, 2, 1, Append::Unchanged},
      {"a temporary with another Python reference", true, true, false, 1, 1, Append::Unchanged},
      {"not a str", false, false, true, 2, 1, Append::Unchanged},
  };
  for (const Case& c : cases) {
    ObjectTable table;
    table.release(table.insert(new_list()));  // the free list has room: a freed slot needs no allocation
    PyRef object = c.str_in_slot ? PyRef::steal(PyUnicode_FromString("ab")) : new_list();  // fresh, unhashed
    PyRef kept = c.extra_python_ref ? object.clone() : PyRef();
    PyRef tail_object = PyRef::steal(PyUnicode_FromString("cd"));
    uint32_t i = table.insert(std::move(object));
    for (uint32_t n = 1; n < c.handle_refs; ++n) table.retain(i);
    uint32_t t = table.insert(tail_object.clone());
    for (uint32_t n = 1; n < c.tail_refs; ++n) table.retain(t);
    PyRef freed;
    EXPECT_EQ(table.append_to_sole(i, t, c.local, freed), c.result) << c.name;
    const bool done = c.result == Append::Done;
    const uint32_t kept_refs = done && c.local ? c.handle_refs - 1 : c.handle_refs;
    if (c.str_in_slot) {
      PyRef now = table.get(i);
      EXPECT_STREQ(PyUnicode_AsUTF8(now.get()), done ? "abcd" : "ab") << c.name;
      if (kept) {
        EXPECT_STREQ(PyUnicode_AsUTF8(kept.get()), "ab") << c.name;
      }
    }
    // The object the freed tail slot gave back is dropped in place when another holds it.
    EXPECT_FALSE(freed) << c.name;
    EXPECT_EQ(Py_REFCNT(tail_object.get()), done && c.tail_refs == 1 ? 1 : 2) << c.name;
    const uint64_t slots = done && c.tail_refs == 1 ? 1 : 2;
    const uint64_t refs = kept_refs + (done ? c.tail_refs - 1 : c.tail_refs);
    EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{slots, refs})) << c.name;
    for (uint32_t n = 0; n < kept_refs; ++n) table.release(i);
    for (uint32_t n = 0; n < (done ? c.tail_refs - 1 : c.tail_refs); ++n) table.release(t);
  }
  // A tail that is not a str, and a tail whose slot holds the tail's only reference (handed back
  // to the caller to drop).
  ObjectTable table;
  uint32_t i = table.insert(PyRef::steal(PyUnicode_FromString("ab")));
  table.retain(i);
  uint32_t none = table.insert(PyRef::borrow(Py_None));
  PyRef freed;
  EXPECT_EQ(table.append_to_sole(i, none, true, freed), Append::Unchanged);
  table.release(none);
  uint32_t t = table.insert(PyRef::steal(PyUnicode_FromString("cd")));
  EXPECT_EQ(table.append_to_sole(i, t, true, freed), Append::Done);
  ASSERT_TRUE(freed);
  EXPECT_EQ(Py_REFCNT(freed.get()), 1);
  EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{1, 1}));
  table.release(i);
}

// `row = row + [x]` grows the list where it is, under the same rules as a str; a list never
// takes a str tail, nor a str a list tail.
TEST(ObjectTable, AppendToSoleListGrowsItInPlace) {
  using Append = ObjectTable::Append;
  auto list_of = [](std::initializer_list<long> items) {
    PyRef list = new_list();
    for (long n : items) PyList_Append(list.get(), PyRef::steal(PyLong_FromLong(n)).get());
    return list;
  };
  PyRef tail = list_of({3, 4});
  struct Case {
    const char* name;
    bool extra_python_ref;
    bool str_tail;
    Append result;
  };
  const Case cases[] = {
      {"sole holder", false, false, Append::Done},
      {"another Python reference", true, false, Append::Unchanged},
      {"a str tail", false, true, Append::Unchanged},
  };
  PyRef str_tail = PyRef::steal(PyUnicode_FromString("cd"));
  for (const Case& c : cases) {
    ObjectTable table;
    PyRef object = list_of({1, 2});
    PyObject* address = object.get();
    PyRef kept = c.extra_python_ref ? object.clone() : PyRef();
    uint32_t i = table.insert(std::move(object));
    table.retain(i);
    uint32_t t = table.insert(c.str_tail ? str_tail.clone() : tail.clone());
    table.retain(t);
    PyRef freed;
    EXPECT_EQ(table.append_to_sole(i, t, true, freed), c.result) << c.name;
    const bool done = c.result == Append::Done;
    PyRef now = table.get(i);
    EXPECT_EQ(now.get(), address) << c.name;
    EXPECT_EQ(PyList_GET_SIZE(now.get()), done ? 4 : 2) << c.name;
    EXPECT_EQ(PyList_GET_SIZE(tail.get()), 2) << c.name;
    EXPECT_EQ(table.slot_totals(), (std::pair<uint64_t, uint64_t>{2, done ? 2 : 4})) << c.name;
    for (uint32_t n = 0; n < (done ? 1 : 2); ++n) {
      table.release(i);
      table.release(t);
    }
  }
  ObjectTable table;
  uint32_t i = table.insert(PyRef::steal(PyUnicode_FromString("ab")));
  table.retain(i);
  uint32_t t = table.insert(tail.clone());
  PyRef freed;
  EXPECT_EQ(table.append_to_sole(i, t, true, freed), Append::Unchanged);  // a str never takes a list
  table.release(i);
  table.release(i);
  table.release(t);
}

TEST(TableTrace, PointerSyntax) {
  struct Case {
    const char* text;
    std::optional<uint64_t> address;
  } cases[] = {
      {"0x0x7f00dead", 0x7f00deadULL},
      {"7F00DEAD", 0x7f00deadULL},
      {"+1f", 0x1fULL},
      {"0x+1f", 0x1fULL},
      {"0", 0ULL},
      {"ffffffffffffffff", UINT64_MAX},
      {"10000000000000000", std::nullopt},
      {"", std::nullopt},
      {"0x", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"0X1f", std::nullopt},
      {"12g", std::nullopt},
      {" 1", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_table_trace_ptr(c.text), c.address) << c.text;
}

// Run by tests/python/test_object_table.py in a child process (the trace state is
// process-wide and its environment is read once): VELMOR_TRACE_SCENARIO picks how the trace is
// armed for object X; the events printed for X, and none for Y, are what the parent checks.
TEST(TableTrace, Scenario) {
  const char* mode = std::getenv("VELMOR_TRACE_SCENARIO");
  if (!mode) GTEST_SKIP() << "run by tests/python/test_object_table.py";
  PyRef x = PyRef::steal(PyUnicode_FromString("traced object"));
  PyRef y = PyRef::steal(PyUnicode_FromString("other object"));
  std::string x_address = fmt::format("{:x}", reinterpret_cast<uintptr_t>(x.get()));
  std::string y_address = fmt::format("{:x}", reinterpret_cast<uintptr_t>(y.get()));
  // The trace must see the same with a sharing stretch open.
  std::optional<TableSharing> sharing;
  if (std::getenv("VELMOR_TRACE_SHARED")) sharing.emplace();
  if (std::string_view(mode) == "setter") {
    set_table_trace_ptr(reinterpret_cast<uintptr_t>(x.get()));
  } else {
    // The environment is read at the first table operation and overrides the setter.
    set_table_trace_ptr(reinterpret_cast<uintptr_t>(y.get()));
    std::string text = std::string(mode) == "env" ? "0x0x" + x_address : std::string(mode);
    setenv("VELMOR_TABLE_TRACE_PTR", text.c_str(), 1);
  }
  set_table_trace_instruction("LoadConst", 3, 1);
  Value hy = handle_from_pyobject(y.clone());
  Value hx = handle_from_pyobject(x.clone());
  clone_value(hx);
  clone_value(hy);
  drop_value(hy);
  drop_value(hx);
  drop_value(hy);
  drop_value(hx);
  std::printf("X_IDX=%u Y_IDX=%u\n", hx.index(), hy.index());
  std::fflush(stdout);
}

TEST_F(VmContextTest, DebugFunctions) {
  namespace py = pybind11;
  py::module_ m = py::module_::create_extension_module("velmor_debug_probe", nullptr, new PyModuleDef{});
  register_debug(m);

  py::tuple baseline = m.attr("_debug_live_counts")();
  ASSERT_EQ(baseline.size(), 6u);

  PyRef obj = eval("type('Wide', (), {'__repr__': lambda self: '\\u00e9' * 200})()");
  PyRef odd = eval("type('Odd', (), {'__repr__': lambda self: 'a' + '\\u00e9' * 200})()");
  PyRef bad = eval("type('Bad', (), {'__repr__': lambda self: 1 / 0})()");
  Value h1 = handle_from_pyobject(obj.clone());
  Value h2 = handle_from_pyobject(obj.clone());
  clone_value(h2);
  Value h3 = handle_from_pyobject(odd.clone());
  Value h4 = handle_from_pyobject(bad.clone());
  Value big = value_from_int(INT64_MAX);

  py::tuple counts = m.attr("_debug_live_counts")();
  EXPECT_EQ(counts[0].cast<uint64_t>(), baseline[0].cast<uint64_t>() + 4);
  EXPECT_EQ(counts[1].cast<uint64_t>(), baseline[1].cast<uint64_t>() + 5);
  EXPECT_EQ(counts[2].cast<uint64_t>(), baseline[2].cast<uint64_t>() + 1);

  py::tuple for_ptr = m.attr("_debug_slots_for_ptr")(reinterpret_cast<uintptr_t>(obj.get()));
  EXPECT_EQ(for_ptr[0].cast<uint64_t>(), 2u);
  EXPECT_EQ(for_ptr[1].cast<uint64_t>(), 3u);

  auto lines = m.attr("_debug_live_slot_types")().cast<std::vector<std::string>>();
  std::string wide = "Wide: ", odd_line = "Odd: a";
  for (int k = 0; k < 60; ++k) wide += "\u00e9";
  for (int k = 0; k < 59; ++k) odd_line += "\u00e9";
  EXPECT_NE(std::find(lines.begin(), lines.end(), wide), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), odd_line), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Bad: <repr failed>"), lines.end());
  EXPECT_FALSE(PyErr_Occurred());

  for (Value v : {h1, h2, h2, h3, h4, big}) drop_value(v);
  py::tuple after = m.attr("_debug_live_counts")();
  EXPECT_TRUE(after.equal(baseline));
}

}  // namespace
}  // namespace velmor::vm
