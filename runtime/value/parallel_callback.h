// The thread's `parallel_callback_flag`: set while a callback of the thread-parallel ND engine
// runs on a pool worker. The import loader is bound to its own thread, so while the flag is set
// the VM neither calls it nor hands it to Python callees: the loader's owner installs the two
// checks below (an ImportLoader test and the stand-in object), and the VM's call path asks them.
#pragma once

#include <Python.h>

#include <string_view>

#include "runtime/value/py_ref.h"

namespace velmor::vm {

inline constexpr std::string_view kImportInParallelCallback =
    "import() is not supported inside a thread-parallel ND callback: the import loader is bound to the main "
    "thread. Use pragma('nd_mode', 'sequential'), or hoist the import out of the callback.";

struct ImportLoaderGuard {
  // True for an ImportLoader (or an instance of a subclass).
  bool (*is_import_loader)(PyObject* object) = nullptr;
  // A new stand-in object, or null with the error set.
  PyObject* (*make_stub)() = nullptr;
};

// Filled by the loader's registration, before any VM runs.
ImportLoaderGuard& import_loader_guard();

bool parallel_callback_flag();
void set_parallel_callback_flag(bool on);

// True when the callee must not be called on this thread (the flag is set and it is a loader).
bool import_call_refused(PyObject* callee);
// The object to hand a Python callee: a new stand-in for a loader while the flag is set (the
// loader reference is given up), the object itself otherwise.
PyRef substitute_import_loader(PyRef object);

}  // namespace velmor::vm
