// The per-thread parallel-callback flag and the loader checks the VM's call path makes.
#include "runtime/value/parallel_callback.h"

namespace velmor::vm {

namespace {
thread_local bool t_parallel_callback = false;
}  // namespace

ImportLoaderGuard& import_loader_guard() {
  static ImportLoaderGuard guard;
  return guard;
}

bool parallel_callback_flag() { return t_parallel_callback; }
void set_parallel_callback_flag(bool on) { t_parallel_callback = on; }

bool import_call_refused(PyObject* callee) {
  if (!t_parallel_callback) return false;
  const ImportLoaderGuard& guard = import_loader_guard();
  return guard.is_import_loader && guard.is_import_loader(callee);
}

PyRef substitute_import_loader(PyRef object) {
  if (!t_parallel_callback) return object;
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
