// The Python face of the sys library: module `velmor_sys`, a snapshot of the process made when
// the module executes, and an `exit` that raises SystemExit with its code unchanged.
#include <Python.h>

#include <string>

#include "core/export.h"
#include "core/loader/resolve.h"
#include "plugins/kit/py_args.h"
#include "plugins/sys/process_facts.h"

namespace velmor::plugins::sys {

namespace {

// A lambda cannot hold a raise statement, so the exception is thrown into a fresh, empty generator
// and comes straight back out to the caller. Calling it with 3 raises SystemExit(3).
constexpr const char* kExitSource = "lambda code=0: (_ for _ in ()).throw(SystemExit(code))";

PyObject* text(const std::string& s) {
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

// Returns a new list, or null with the exception set. A failed PyList_New is caught inside the
// loop by the null item, or returned as it is when argv is empty.
PyObject* argv_list(const ProcessFacts& facts) {
  PyObject* list = PyList_New(0);
  for (const std::string& a : facts.argv) {
    PyObject* item = list ? text(a) : nullptr;
    if (!item || PyList_Append(list, item) < 0) {
      Py_XDECREF(item);
      Py_XDECREF(list);
      return nullptr;
    }
    // PyList_Append took its own reference, so the local one is dropped here.
    Py_DECREF(item);
  }
  return list;
}

PyObject* environ_dict(const ProcessFacts& facts) {
  PyObject* dict = PyDict_New();
  for (const auto& [name, value] : facts.environ) {
    PyObject* k = dict ? text(name) : nullptr;
    PyObject* v = k ? text(value) : nullptr;
    // The dict takes its own references to key and value, so both are released below on success
    // and failure alike. A repeated name keeps its last value.
    const bool ok = v && PyDict_SetItem(dict, k, v) == 0;
    Py_XDECREF(k);
    Py_XDECREF(v);
    if (!ok) {
      Py_XDECREF(dict);
      return nullptr;
    }
  }
  return dict;
}

// The exit function, evaluated with the namespace of __main__ as its globals.
PyObject* exit_function() {
  PyObject* main = PyImport_AddModule("__main__");  // borrowed
  if (!main) return nullptr;
  PyObject* globals = PyModule_GetDict(main);  // borrowed
  // The lambda keeps these globals, so SystemExit is looked up through them at call time. The
  // result is a new reference, which add_public takes over.
  return PyRun_String(kExitSource, Py_eval_input, globals, globals);
}

// Each step may hand add_public a null value from a failed builder; it returns false and leaves
// that exception set for the import to report. The order of the calls is also the order of names
// in __all__.
int exec_module(PyObject* module) {
  const ProcessFacts facts = read_process_facts();
  const std::string protocol(loader::kNativeProtocol);
  if (!add_public(module, "PROTOCOL", text(protocol))) return -1;
  if (!add_public(module, "argv", argv_list(facts))) return -1;
  if (!add_public(module, "environ", environ_dict(facts))) return -1;
  if (!add_public(module, "executable", text(facts.executable))) return -1;
  if (!add_public(module, "version", PyUnicode_FromString(kSysVersion))) return -1;
  if (!add_public(module, "platform", PyUnicode_FromString(kPlatform))) return -1;
  if (!add_public(module, "cpu_count", PyLong_FromLongLong(facts.cpu_count))) return -1;
  if (!add_public(module, "exit", exit_function())) return -1;
  return 0;
}

// The GIL slot is compiled in only where the headers define it; without it, a free-threaded
// interpreter would turn the GIL back on when importing the module.
PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

// The zero size means no per-module state; multi-phase initialisation does not accept a negative
// size.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "velmor_sys", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

}  // namespace velmor::plugins::sys

// Returns the definition, not a finished module: the import system creates the module and then
// runs exec_module through the slot.
extern "C" VELMOR_EXPORT PyObject* PyInit_velmor_sys() { return PyModuleDef_Init(&velmor::plugins::sys::kModule); }
