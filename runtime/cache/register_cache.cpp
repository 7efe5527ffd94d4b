// The cache classes of module _vorn, in the order their Part lists them.
#include <pybind11/pybind11.h>

#include "runtime/cache/cache_types.h"
#include "runtime/module_registration.h"

namespace velmor {

namespace cache {
void register_memory_cache(pybind11::module_& m);
void register_disk_cache(pybind11::module_& m);
void register_velmor_cache(pybind11::module_& m);
void register_memoization(pybind11::module_& m);
}  // namespace cache

void register_cache(pybind11::module_& m) {
  pybind11::options options;
  options.disable_function_signatures();
  cache::register_cache_types(m);
  cache::register_memory_cache(m);
  cache::register_disk_cache(m);
  cache::register_velmor_cache(m);
  cache::register_memoization(m);
}

}  // namespace velmor
