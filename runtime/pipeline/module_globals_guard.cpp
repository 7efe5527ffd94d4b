/*
 * Makes a module's globals and escaped closures collectable through two routes that share one
 * drain: the cycle collector's clear, and the destructor run by deallocation. The traverse hook
 * reports the closures' references so the collector can find the cycle, and the borrowed flag
 * keeps a drain in progress from being visited or started again through these hooks. Each hook,
 * like the destructor, compares the calling thread with the owner before touching the map.
 */
#include "runtime/pipeline/module_globals_guard.h"

#include <string>

#include "runtime/host/globals_teardown.h"
#include "runtime/module_registration.h"
#include "runtime/vm/calls/closure_sweep.h"
#include "runtime/vm/vm.h"

namespace py = pybind11;

namespace velmor::host {

namespace {

constexpr const char* kGuardDoc =
    "Drains a .vlm module's globals when its namespace dies.\n\n"
    "A module's namespace pins the module's shared globals through the closures it exports;\n"
    "that globals-to-closure cycle is invisible to Python's cycle collector and cannot be\n"
    "broken by reference counting. The executor that built the module skipped its own drain\n"
    "because the closures escaped into the namespace. This guard, kept with the namespace,\n"
    "owns the globals handle directly and drains the closures when it dies, freeing them and\n"
    "the context they pinned; its visit function reports the closures' Python references so\n"
    "that the cycle collector can break the cycle as well.";
constexpr const char* kAlreadyBorrowed = "Already borrowed";

// A second call, such as the destructor after a clear, finds escaped_closures already emptied by
// the exchange, so the closures are handed over once.
void drain(ModuleGlobalsGuard& guard) {
  // The globals let go of their closures first, so that the sweep sees who else holds them.
  if (guard.globals) drain_global_closures(*guard.globals);
  vm::adopt_orphan_closures(std::exchange(guard.escaped_closures, {}));
}

// pybind11 allocates the Python object before it builds the C++ value, so a guard may exist
// without a holder; null tells the hooks to skip it.
ModuleGlobalsGuard* constructed_guard(PyObject* self) {
  auto* instance = reinterpret_cast<py::detail::instance*>(self);
  py::detail::value_and_holder holder = instance->get_value_and_holder();
  return holder.holder_constructed() ? holder.value_ptr<ModuleGlobalsGuard>() : nullptr;
}

int guard_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type holds a reference to its type, which the collector must count even
  // when the guard itself is skipped below.
  Py_VISIT(Py_TYPE(self));
  ModuleGlobalsGuard* guard = constructed_guard(self);
  if (!guard || guard->owner != std::this_thread::get_id() || guard->borrowed || !guard->globals) return 0;
  return traverse_global_closures(*guard->globals, visit, arg);
}

int guard_clear(PyObject* self) {
  ModuleGlobalsGuard* guard = constructed_guard(self);
  if (!guard || guard->owner != std::this_thread::get_id()) return 0;
  if (guard->borrowed) {
    PyErr_SetString(PyExc_RuntimeError, kAlreadyBorrowed);
    return -1;
  }
  // Releasing closures can run Python code and start another collection; while the flag is set,
  // traverse reports nothing from the half-drained map.
  guard->borrowed = true;
  drain(*guard);
  guard->borrowed = false;
  return 0;
}

void guard_dealloc(PyObject* self) {
  // Untracking comes before destruction, so that a collection triggered by the drain cannot visit
  // a guard being torn down.
  PyObject_GC_UnTrack(self);
  py::detail::pybind11_object_dealloc(self);
}

}  // namespace

ModuleGlobalsGuard::~ModuleGlobalsGuard() {
  if (owner != std::this_thread::get_id()) {
    // Another thread must not touch the map or the closures: leak the reference rather than
    // race the owner.
    (void)globals.release();
    escaped_closures.clear();
    return;
  }
  drain(*this);
}

PyResult make_module_globals_guard(std::vector<velmor::WeakCellRef<vm::FuncSlot>> closures, GlobalsRef globals) {
  try {
    // The cast moves the temporary into the Python object, which leaves the temporary's destructor
    // no closures to adopt.
    py::object guard = py::cast(ModuleGlobalsGuard(std::move(closures), std::move(globals)));
    return vm::PyRef::steal(guard.release().ptr());
  } catch (py::error_already_set& e) {
    // Restoring puts the error back in the interpreter, where the fetch at the end picks it up
    // along with the RuntimeError case.
    e.restore();
  } catch (std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
  }
  // The guard's destructor (the moved-from temporary and the failed cast) has drained already.
  return tl::unexpected(vm::PyError::fetch());
}

void register_module_globals_guard(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<ModuleGlobalsGuard> cls(m, "ModuleGlobalsGuard", py::is_final(), kGuardDoc,
                                     py::custom_type_setup([](PyHeapTypeObject* heap_type) {
                                       PyTypeObject* type = &heap_type->ht_type;
                                       // These slots are set in the setup callback because
                                       // pybind11 runs it before the type is readied; a type with
                                       // the GC flag must supply a traverse function.
                                       type->tp_flags |= Py_TPFLAGS_HAVE_GC;
                                       type->tp_traverse = guard_traverse;
                                       type->tp_clear = guard_clear;
                                       type->tp_dealloc = guard_dealloc;
                                     }));
  use_bare_class_name(m, "ModuleGlobalsGuard");
}

}  // namespace velmor::host
