// The Python class PragmaContext: the settings that pragmas change while a program is compiled
// and run, the pragmas applied so far, and a stack of saved settings. A saved state shares the
// three collections with the context (it keeps references, not copies), so popping restores a
// collection only where the whole collection was replaced after the push.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/context/use_claim.h"

namespace velmor::pragma {

// The scalar settings, saved and restored as a whole.
struct PragmaScalars {
  int32_t optimize_level = 0;
  int32_t nd_workers = 0;
  int32_t nd_batch_size = 0;
  bool cache_enabled = true;
  bool debug_mode = false;
  bool tco_enabled = true;
  bool jit_enabled = false;
  bool jit_all = false;
  bool nd_memoize = false;
};

struct PragmaSnapshot {
  std::string nd_mode;
  PyObject* warnings;  // owned references
  PyObject* inline_hints;
  PyObject* pure_functions;
  PragmaScalars scalars;
};

struct PragmaContextState {
  std::vector<PyObject*> pragmas;  // owned references, in order of application
  std::string nd_mode = "sequential";
  std::vector<PragmaSnapshot> stack;
  PyObject* warnings = nullptr;  // dict
  PyObject* inline_hints = nullptr;  // dict
  PyObject* pure_functions = nullptr;  // set
  PragmaScalars scalars;
};

struct PragmaContextObject {
  PyObject_HEAD
  PragmaContextState state;
  embedding::UseClaim claim;
};

// The PragmaContext type object; null with the error set.
PyTypeObject* pragma_context_type_object();

// The initial state (empty collections, the context's own defaults); false with the error set.
// The REPL builds its context's state with it.
bool init_pragma_context_state(PragmaContextState& state);

// Releases everything the state owns (its references and snapshots).
void release_pragma_context_state(PragmaContextState& state);

// Checks `pragma` against its kind, changes `state` and records the pragma; false with the error
// set and nothing changed. The caller holds the context exclusively.
bool apply_pragma(PragmaContextState& state, PyObject* pragma);

}  // namespace velmor::pragma
