#include "runtime/context/pragma_switches.h"

#include <atomic>

namespace velmor::embedding {

namespace {

// Written once while the module initialises, under the interpreter lock.
std::atomic<const PragmaContextAccess*> installed_pragma_access{nullptr};

}  // namespace

void install_pragma_context_access(const PragmaContextAccess& access) {
  // Copying into a static lets the caller's table go away after the call. The release store makes
  // the copied fields visible to readers that load the pointer.
  static PragmaContextAccess stored;
  stored = access;
  installed_pragma_access.store(&stored, std::memory_order_release);
}

int is_pragma_context(PyObject* object) {
  const PragmaContextAccess* access = installed_pragma_access.load(std::memory_order_acquire);
  if (!access) return 0;
  PyTypeObject* type = access->type_object();
  if (!type) return -1;
  return PyObject_TypeCheck(object, type) ? 1 : 0;
}

bool read_pragma_switches(PyObject* pragma_context, PragmaSwitches* out) {
  const PragmaContextAccess* access = installed_pragma_access.load(std::memory_order_acquire);
  return access && access->read_switches(pragma_context, out);
}

}  // namespace velmor::embedding
