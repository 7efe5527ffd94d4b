/*
 * Binds a vectorcall argument array to parameter slots and publishes values on a module.
 * bind_py_args copies the positionals first and then lays keywords over the slots that are still
 * null, so a filled slot is how a duplicate is noticed. Slots and the rest view borrow from the
 * caller's array and must not outlive it. add_public sets the attribute before recording its name
 * in __all__.
 */
#include "plugins/kit/py_args.h"

#include <cstring>

namespace velmor::plugins {

bool bind_py_args(const char* function, std::span<const char* const> params, size_t positional, bool collect_rest,
                  PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, BoundArgs& out) {
  // nargsf may carry a flag bit beside the count, so it has to be stripped before any comparison.
  const size_t nargs = static_cast<size_t>(PyVectorcall_NARGS(nargsf));
  out.slots.assign(params.size(), nullptr);
  size_t taken = nargs < positional ? nargs : positional;
  if (nargs > positional) {
    if (!collect_rest) {
      PyErr_Format(PyExc_TypeError, "%s() takes at most %zu arguments (%zu given)", function, positional, nargs);
      return false;
    }
    out.rest = std::span<PyObject* const>(args + positional, nargs - positional);
  } else if (collect_rest) {
    out.rest = std::span<PyObject* const>(args, 0);
  }
  for (size_t i = 0; i < taken; ++i) out.slots[i] = args[i];
  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    const char* name = PyUnicode_AsUTF8(key);
    if (!name) return false;
    size_t i = 0;
    while (i < params.size() && std::strcmp(params[i], name) != 0) ++i;
    if (i == params.size()) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%s'", function, name);
      return false;
    }
    if (out.slots[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", function, name);
      return false;
    }
    // Keyword values follow the positionals in args: with nargs 2, the first keyword's value is
    // args[2].
    out.slots[i] = args[nargs + static_cast<size_t>(k)];
  }
  return true;
}

bool add_public(PyObject* module, const char* name, PyObject* value) {
  if (!value) return false;
  if (PyModule_AddObject(module, name, value) < 0) {
    // PyModule_AddObject steals only on success, so on failure the reference is still ours to
    // release.
    Py_DECREF(value);
    return false;
  }
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return false;
    if (PyModule_AddObject(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return false;
    }
    // The module took the list's only reference; this one balances the Py_DECREF below.
    Py_INCREF(all);
  }
  PyObject* text = PyUnicode_FromString(name);
  const bool ok = text && PyList_Append(all, text) == 0;
  Py_XDECREF(text);
  Py_DECREF(all);
  return ok;
}

}  // namespace velmor::plugins
