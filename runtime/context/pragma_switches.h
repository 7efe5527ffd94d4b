// The pragma switches that VelmorRuntime reports, read straight from a native PragmaContext.
// The pragma classes belong to the configuration layer, which installs the access below when
// it registers them; until then no object counts as a PragmaContext, and a runtime without one
// reports its fixed defaults.
#pragma once

#include <Python.h>

#include <cstdint>

namespace velmor::embedding {

struct PragmaSwitches {
  bool tco_enabled;
  int32_t optimize_level;
  bool debug_mode;
  bool jit_enabled;
  bool cache_enabled;
};

struct PragmaContextAccess {
  // The PragmaContext type object; null with the error set.
  PyTypeObject* (*type_object)();
  // The object's current switches, read under shared use of it; false with the error set.
  bool (*read_switches)(PyObject* pragma_context, PragmaSwitches* out);
};

void install_pragma_context_access(const PragmaContextAccess& access);

// 1 when `object` is a PragmaContext, 0 when not, -1 with the error set.
int is_pragma_context(PyObject* object);

// The switches of an object that passed is_pragma_context; false with the error set.
bool read_pragma_switches(PyObject* pragma_context, PragmaSwitches* out);

}  // namespace velmor::embedding
