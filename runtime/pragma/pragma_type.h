// The Python class PragmaType: one immortal object per pragma kind, handed out by the class
// attributes, all_variants() and Pragma.type, so that identity comparison is valid. The class
// has no constructor and no hash; it compares equal to its number.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velmor::pragma {

// The PragmaType type object, made on first use with its 26 class attributes; null with the
// error set (the next call tries again).
PyTypeObject* pragma_type_type_object();

// A new reference to the shared object of a kind number; null with the error set (also for a
// number that is no kind).
PyObject* pragma_variant_object(uint8_t value);

// The kind number of a PragmaType object (the caller checked the type).
uint8_t pragma_type_value(PyObject* variant);

}  // namespace velmor::pragma
