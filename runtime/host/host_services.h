// What the builtins table needs from the neighbouring subsystems: the META object's class, the
// ND and RUNTIME namespaces, the import loader and the native freeze/thaw functions. Each
// subsystem installs its entry from its registration function; the host only reads them when
// it builds a VMHost. ND and RUNTIME come from runtime/pipeline/namespace_services.h, and a
// host without them refuses to start; the loader (runtime/loader) and freeze/thaw
// (runtime/freeze) install theirs the same way. An entry still missing (a test that registers
// only some areas) leaves its binding out of the builtins rather than faking it.
#pragma once

#include <Python.h>

#include <cstdint>

#include <tl/expected.hpp>

#include "runtime/value/globals.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::host {

using PyResult = tl::expected<vm::PyRef, vm::PyError>;

struct HostServices {
  // A new VelmorMeta instance (no arguments).
  PyResult (*make_velmor_meta)() = nullptr;
  // The ND and RUNTIME namespace objects.
  PyResult (*build_nd)() = nullptr;
  PyResult (*build_runtime)() = nullptr;
  // A new ImportLoader over the host's globals; `policy` and `vlm_loader` may be null.
  PyResult (*new_import_loader)(const GlobalsRef& globals, PyObject* policy, PyObject* vlm_loader,
                                uint64_t registry_key) = nullptr;
  // A new ImportLoader for runs whose globals are a Python execution context's `globals` dict:
  // it reads the context's `module_policy` at every call and binds names into that dict.
  PyResult (*new_context_import_loader)(PyObject* context, uint64_t registry_key) = nullptr;
  // New function objects made from the runtime module's own freeze and thaw definitions, for
  // when `velmor._vorn` cannot be imported.
  PyResult (*native_freeze)() = nullptr;
  PyResult (*native_thaw)() = nullptr;
};

// The process's entries; registration functions fill them in at module initialisation, while
// holding the interpreter lock, before any host is built.
HostServices& host_services();

}  // namespace velmor::host
