// The Python class Pragma: one pragma as the REPL or the host package describes it (its kind,
// the directive as written, the value, the options and the source line). The value and the
// options are held by reference, never copied or checked here: applying the pragma checks them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string_view>

#include "runtime/context/use_claim.h"

namespace velmor::pragma {

struct PragmaObject {
  PyObject_HEAD
  PyObject* type;       // the shared PragmaType variant
  PyObject* directive;  // a str
  PyObject* value;
  PyObject* options;
  int32_t line;
  bool has_line;
  embedding::UseClaim claim;
};

inline PragmaObject* as_pragma(PyObject* o) { return reinterpret_cast<PragmaObject*>(o); }

// The Pragma type object; null with the error set.
PyTypeObject* pragma_type_object();

// A signed 32-bit integer from `value`: an int, a bool or any object with an integer index.
// False with TypeError (naming `what`) or OverflowError set.
bool int32_from_object(PyObject* value, const char* what, int32_t* out);

// Shared by the pragma classes' attribute writers: TypeError "attribute '{name}' must be
// {expected}, not {type}"; and, for a deletion (`value` null), AttributeError and true.
void raise_attribute_type(const char* name, std::string_view expected, PyObject* got);
bool refuse_delete(PyObject* value, const char* name);

// A new str of UTF-8 text; null with the error set.
PyObject* text_object(std::string_view text);

}  // namespace velmor::pragma
