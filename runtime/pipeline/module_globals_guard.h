// ModuleGlobalsGuard: ties the clean-up of an imported module's globals to the life of the
// module's namespace object. The module's closures capture scopes whose parent is the module's
// Globals map, and the map holds the closures: a native cycle that the interpreter's collector
// cannot see and counting never frees. The executor that ran the module hands its escaped
// closures and a reference to the map to a guard (and skips its own drain); the guard drains
// both when the namespace, and with it the guard, goes away.
//
// Bound to the creating thread: on any other thread the visit, clear and deallocation do
// nothing. Made natively only.
#pragma once

#include <pybind11/pybind11.h>

#include <thread>
#include <vector>

#include "runtime/frames/func_slot.h"
#include "runtime/host/host_services.h"
#include "runtime/value/globals.h"

namespace velmor::host {

struct ModuleGlobalsGuard {
  std::vector<velmor::WeakCellRef<vm::FuncSlot>> escaped_closures;
  GlobalsRef globals;
  bool borrowed = false;
  std::thread::id owner = std::this_thread::get_id();

  ModuleGlobalsGuard(std::vector<velmor::WeakCellRef<vm::FuncSlot>> closures, GlobalsRef map)
      : escaped_closures(std::move(closures)), globals(std::move(map)) {}
  ModuleGlobalsGuard(ModuleGlobalsGuard&&) = default;
  ~ModuleGlobalsGuard();
};

// A new guard owning both. When the object cannot be made the closures and the map's
// closures are drained at once and the Python error comes back.
PyResult make_module_globals_guard(std::vector<velmor::WeakCellRef<vm::FuncSlot>> closures, GlobalsRef globals);

void register_module_globals_guard(pybind11::module_& m);

}  // namespace velmor::host
