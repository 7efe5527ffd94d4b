// Argument binding for the plugins' Python faces, in the interpreter's own wording: positional
// arguments fill the first `positional` parameters in order, keywords match parameter names,
// and the rest of the positional arguments are handed back (for `*values`).
#pragma once

#include <Python.h>

#include <span>
#include <string_view>
#include <vector>

namespace velmor::plugins {

struct BoundArgs {
  std::vector<PyObject*> slots;  // borrowed; null when absent
  std::span<PyObject* const> rest;
};

// Returns false with a TypeError set. With `collect_rest` the positional arguments beyond
// `positional` go to `rest` instead of being refused.
bool bind_py_args(const char* function, std::span<const char* const> params, size_t positional, bool collect_rest,
                  PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, BoundArgs& out);

// The module's `__all__` list gets `name` appended (made on the first call); the attribute is
// set on the module. Steals `value`; false with an exception set.
bool add_public(PyObject* module, const char* name, PyObject* value);

}  // namespace velmor::plugins
