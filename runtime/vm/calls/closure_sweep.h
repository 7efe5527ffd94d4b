// Freeing closures that bind each other. Reference counting alone never frees two closures whose
// captured scopes bind each other, so every closure PatchClosure links is remembered (weakly) on
// its VM's escaped-closure list, and a sweep drops the bindings of every component of closures
// that nothing outside the component still holds.
//
// A component still held from outside when its VM or pipeline goes away stays intact, so that a
// function handed to Python keeps calling its partners; it moves to one process-wide list of
// orphans, swept again after Python's cycle collector runs, which frees it once the last outside
// holder is gone.
#pragma once

#include <cstddef>
#include <vector>

#include "engine/cells/heap_cell.h"
#include "runtime/frames/func_slot.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

using ClosureList = std::vector<WeakCellRef<FuncSlot>>;

// A sweep during a run judges larger components alive without exploring them further.
inline constexpr std::size_t kSweepComponentLimit = 256;

// Frees the garbage components among `closures` and returns the entries still alive.
ClosureList sweep_closure_components(ClosureList closures, std::size_t component_limit);

// Sweeps the VM's escaped-closure list and raises its threshold after the survivors.
void sweep_escaped_closures(VM& vm);

// Sweeps `closures` (whole components, however large) and keeps the survivors as orphans.
void adopt_orphan_closures(ClosureList closures);
void sweep_orphan_closures();
std::size_t orphan_closure_count();

// Sweeps the orphans after every full collection, and after a younger one once they have grown.
void install_orphan_closure_sweep();

}  // namespace velmor::vm
