// The _debug_* module functions of _vorn.
#include "runtime/module_registration.h"

namespace velmor {

void register_debug(pybind11::module_&) {}

}  // namespace velmor
