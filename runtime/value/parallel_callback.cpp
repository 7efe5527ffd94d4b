// The per-thread parallel-callback flag and the loader checks the VM's call path makes.
#include "runtime/value/parallel_callback.h"

#include "runtime/value/vm_context.h"

namespace velmor::vm {

ImportLoaderGuard& import_loader_guard() {
  static ImportLoaderGuard guard;
  return guard;
}

// One flag with the ND engine's: its pool threads set it around every callback.
bool parallel_callback_flag() { return nd_parallel_flag(); }
void set_parallel_callback_flag(bool on) { set_nd_parallel_flag(on); }

bool import_call_refused(PyObject* callee) {
  if (!nd_parallel_flag()) return false;
  const ImportLoaderGuard& guard = import_loader_guard();
  return guard.is_import_loader && guard.is_import_loader(callee);
}

PyRef substitute_import_loader(PyRef object) {
  if (!nd_parallel_flag()) return object;
  const ImportLoaderGuard& guard = import_loader_guard();
  if (!object || !guard.is_import_loader || !guard.make_stub || !guard.is_import_loader(object.get())) return object;
  PyObject* stub = guard.make_stub();
  if (!stub) {
    PyErr_Clear();  // the loader itself goes on; its own thread check stops any use
    return object;
  }
  return PyRef::steal(stub);
}

}  // namespace velmor::vm
