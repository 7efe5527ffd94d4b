/*
 * Finds groups of closures kept alive only by each other through the scopes that bind them, which
 * reference counts alone never release, and empties those scopes so that the groups are freed. One
 * judging routine serves two lists of weak references: a VM's own escaped closures, swept with a
 * size limit, and a process-wide orphan list, swept without one. Python's garbage collector
 * triggers the orphan sweep through a callback. Each sweep takes its list out under the mutex,
 * judges it unlocked, then appends the survivors.
 */
#include "runtime/vm/calls/closure_sweep.h"

#include <Python.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "runtime/frames/native_scope.h"
#include "runtime/value/object_table.h"

namespace velmor::vm {
namespace {

constexpr std::size_t kUnlimited = std::numeric_limits<std::size_t>::max();

// The mutex guards both the list and the threshold. It is not recursive, so it must not be held
// during a sweep, which can add orphans itself.
struct OrphanClosures {
  std::mutex mutex;
  ClosureList closures;
  std::size_t threshold = kClosureSweepThreshold;
};

OrphanClosures& orphans() {
  static auto* list = new OrphanClosures();  // outlives every module-level destructor
  return *list;
}

void keep_orphans(ClosureList kept) {
  OrphanClosures& list = orphans();
  std::lock_guard<std::mutex> lock(list.mutex);
  // Twice the survivors, so that a list of mostly live closures is not swept again at each small
  // growth: 5000 kept on an empty list gives at least 10000.
  list.threshold = std::max<std::size_t>(kClosureSweepThreshold, 2 * (list.closures.size() + kept.size()));
  for (WeakCellRef<FuncSlot>& entry : kept) list.closures.push_back(std::move(entry));
}

// gc.callbacks entry: (phase, info).
PyObject* after_collection(PyObject*, PyObject* args) {
  PyObject* phase = nullptr;
  PyObject* info = nullptr;
  if (!PyArg_ParseTuple(args, "OO", &phase, &info)) return nullptr;
  if (PyUnicode_Check(phase) && PyUnicode_CompareWithASCIIString(phase, "stop") == 0) {
    long generation = 0;
    // The dictionary lookup returns a borrowed reference, so nothing is released here.
    if (PyObject* g = PyDict_Check(info) ? PyDict_GetItemString(info, "generation") : nullptr)
      generation = PyLong_AsLong(g);
    // A failed conversion leaves -1, so only the size test below can then make a sweep due.
    if (PyErr_Occurred()) PyErr_Clear();
    // Generation 2 is Python's full collection, which sweeps whatever the list's length.
    bool due = generation >= 2;
    if (!due) {
      OrphanClosures& list = orphans();
      std::lock_guard<std::mutex> lock(list.mutex);
      due = !list.closures.empty() && list.closures.size() >= list.threshold;
    }
    // The lock has ended with the block above; the sweep takes the same mutex.
    if (due) sweep_orphan_closures();
  }
  Py_RETURN_NONE;
}

// Static because the function object keeps a pointer to this definition.
PyMethodDef kAfterCollection = {"_sweep_orphan_closures", after_collection, METH_VARARGS, nullptr};

}  // namespace

ClosureList sweep_closure_components(ClosureList entries, std::size_t component_limit) {
  std::unordered_map<const FuncSlot*, bool> alive_verdict;
  ClosureList kept;
  for (WeakCellRef<FuncSlot>& weak : entries) {
    if (!weak) continue;
    // A closure already reached from an earlier entry reuses that verdict, without a second walk.
    if (auto judged = alive_verdict.find(weak.peek()); judged != alive_verdict.end()) {
      if (judged->second) kept.push_back(std::move(weak));
      continue;
    }
    CellRef<FuncSlot> start = weak.lock();
    if (!start) continue;

    // Breadth-first over the closures bound in the members' scopes; the sweep holds one strong
    // reference to every member while it judges them.
    std::vector<CellRef<FuncSlot>> members;
    std::unordered_set<const FuncSlot*> seen{start.get()};
    members.push_back(std::move(start));
    bool explored = true;
    // Indexed, since the vector grows and may reallocate during the walk.
    for (std::size_t i = 0; i < members.size() && explored; ++i) {
      if (!members[i]->scope) continue;
      for (Value bound : scope_closure_values(*members[i]->scope)) {
        FuncSlot* slot = closure_of(bound);
        if (!slot || !seen.insert(slot).second) continue;
        members.push_back(CellRef<FuncSlot>::share(slot));
        // With a limit of 3, the fourth member ends the walk, and the unexplored component counts
        // as alive.
        if (members.size() > component_limit) {
          explored = false;
          break;
        }
      }
    }

    bool garbage = false;
    if (explored) {
      std::unordered_map<const FuncSlot*, int64_t> internal;
      std::unordered_set<const NativeScope*> counted_scopes;
      for (const CellRef<FuncSlot>& member : members) {
        // Closures sharing a scope share its references too, so each scope is counted once.
        if (!member->scope || !counted_scopes.insert(member->scope.get()).second) continue;
        for (Value bound : scope_closure_values(*member->scope)) {
          const FuncSlot* slot = closure_of(bound);
          if (seen.count(slot)) ++internal[slot];
        }
      }
      garbage = std::all_of(members.begin(), members.end(), [&](const CellRef<FuncSlot>& member) {
        auto it = internal.find(member.get());
        const int64_t inside = it == internal.end() ? 0 : it->second;
        // The extra one is the sweep's own reference. Two closures bound in one scope they share
        // have 1 inside and a count of 2 each: garbage. One more holder makes a count 3, and the
        // whole component stays.
        return cell_strong_count(member.get()) == inside + 1;
      });
    }
    for (const CellRef<FuncSlot>& member : members) alive_verdict[member.get()] = !garbage;
    if (garbage) {
      // Emptying the scopes breaks the cycles, while `members` still holds every closure being
      // walked.
      for (const CellRef<FuncSlot>& member : members)
        if (member->scope) scope_drop_written(*member->scope);
    } else {
      kept.push_back(std::move(weak));
    }
    // `members` goes out of scope here: a garbage component is freed with the last references.
  }
  return kept;
}

void sweep_escaped_closures(VM& vm) {
  EscapedClosures& list = vm.escaped_closures;
  ClosureList entries;
  {
    std::lock_guard<std::mutex> lock(list.mutex);
    if (list.broken) return;
    entries = std::exchange(list.closures, {});
  }
  ClosureList kept = sweep_closure_components(std::move(entries), kSweepComponentLimit);
  vm.closure_sweep_threshold = std::max<uint64_t>(kClosureSweepThreshold, 2 * kept.size());
  std::lock_guard<std::mutex> lock(list.mutex);
  // Checked again because the flag may have changed while the lock was released.
  if (list.broken) return;
  for (WeakCellRef<FuncSlot>& entry : kept) list.closures.push_back(std::move(entry));
}

void adopt_orphan_closures(ClosureList closures) {
  if (closures.empty()) return;
  keep_orphans(sweep_closure_components(std::move(closures), kUnlimited));
}

void sweep_orphan_closures() {
  ClosureList entries;
  {
    OrphanClosures& list = orphans();
    std::lock_guard<std::mutex> lock(list.mutex);
    entries = std::exchange(list.closures, {});
  }
  // Freeing a component may tear down a pipeline, which adds orphans of its own meanwhile.
  keep_orphans(sweep_closure_components(std::move(entries), kUnlimited));
}

std::size_t orphan_closure_count() {
  OrphanClosures& list = orphans();
  std::lock_guard<std::mutex> lock(list.mutex);
  return list.closures.size();
}

void install_orphan_closure_sweep() {
  PyObject* gc = PyImport_ImportModule("gc");
  if (!gc) return PyErr_Clear();
  PyObject* callbacks = PyObject_GetAttrString(gc, "callbacks");
  PyObject* hook = PyCFunction_New(&kAfterCollection, nullptr);
  if (!callbacks || !hook || PyList_Append(callbacks, hook) != 0) PyErr_Clear();
  // The list holds its own reference to the hook; either pointer may be null here.
  Py_XDECREF(hook);
  Py_XDECREF(callbacks);
  Py_DECREF(gc);
}

}  // namespace velmor::vm
