// MemoryCache: entries by key string in first-insertion order, with an optional bound that
// evicts the oldest first-inserted key, and hit and miss counters. Memoization runs these
// operations directly on the object it holds.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>

#include <tsl/ordered_map.h>

#include "runtime/cache/cache_types.h"

namespace velmor::cache {

struct StoredEntry {
  std::string key;
  py::object value;
  py::object metadata;
  CacheType type;
};

struct PyMemoryCache {
  std::optional<uint64_t> max_size;
  tsl::ordered_map<std::string, StoredEntry> entries;
  uint64_t hits = 0;
  uint64_t misses = 0;
  AccessFlag flag;
};

// The operations, with the object already held as each needs it.
py::object memory_get(PyMemoryCache& cache, py::handle key);
void memory_set(PyMemoryCache& cache, py::handle key, py::object value, py::handle metadata);
bool memory_delete(PyMemoryCache& cache, py::handle key);
void memory_clear(PyMemoryCache& cache);
py::dict memory_stats(const PyMemoryCache& cache);

py::object new_memory_cache();
bool is_memory_cache(py::handle object);

void register_memory_cache(py::module_& m);

}  // namespace velmor::cache
