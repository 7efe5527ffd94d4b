// The ND engine's process side in module _vorn: the VM host's process path, and the entry of
// the `velmor worker` command (bound for that command, never published).
#include <Python.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include "runtime/module_registration.h"
#include "runtime/nd/process_path.h"
#include "runtime/nd/worker_main.h"

namespace velmor {
namespace {

// Serves the worker protocol on standard input and output. The frames go to a private copy of
// the output descriptor; descriptor 1 becomes standard error, so that whatever a task prints
// can never mix with them.
PyObject* nd_worker_serve(PyObject*, PyObject*) {
  PyObject* out = PySys_GetObject("stdout");
  if (out && out != Py_None) {
    PyObject* flushed = PyObject_CallMethod(out, "flush", nullptr);
    if (!flushed) PyErr_Clear();
    Py_XDECREF(flushed);
  }
  const int frames = dup(1);
  if (frames < 0 || dup2(2, 1) < 0) {
    PyErr_SetFromErrno(PyExc_OSError);
    return nullptr;
  }
  const int status = nd::serve_worker(0, frames);
  close(frames);
  return PyLong_FromLong(status);
}

PyMethodDef nd_functions[] = {
    {"_nd_worker_serve", nd_worker_serve, METH_NOARGS,
     "_nd_worker_serve()\n--\n\nServes ND worker requests on standard input and output (the `velmor worker` command)."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

void register_nd(pybind11::module_& m) {
  nd::install_process_path();
  add_module_functions(m, nd_functions);
}

}  // namespace velmor
