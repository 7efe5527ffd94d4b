// Walks the string-keyed entries of a Python dict, the shape every keyword and globals dict
// the VM reads has: other keys, and keys whose UTF-8 form cannot be made, are passed over.
#pragma once

#include <Python.h>

#include <cstddef>
#include <string_view>

namespace velmor::vm {

// Calls `visit(name, value)` with a borrowed value for each entry with a str key.
template <typename Visit>
void for_each_str_item(PyObject* dict, Visit&& visit) {
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) continue;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(key, &size);
    if (!text) {
      PyErr_Clear();
      continue;
    }
    visit(std::string_view(text, static_cast<std::size_t>(size)), value);
  }
}

}  // namespace velmor::vm
