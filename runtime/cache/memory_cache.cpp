// MemoryCache. Every operation with a key computes the key string first, so a failing
// signature function changes nothing.
#include "runtime/cache/memory_cache.h"

#include "runtime/cache/cache_messages.h"
#include "runtime/module_registration.h"

namespace velmor::cache {

// Keeps values in an insertion-ordered map under the string worked out from their key, and gives
// Python a class over the same functions that Memoization calls. The memory_ functions take no
// hold themselves: the caller must already hold the cache's flag, as the bound methods do before
// calling them. Hits and misses are counted in memory_get, and memory_clear sets them back to zero
// together with the entries.
py::object memory_get(PyMemoryCache& cache, py::handle key) {
  const std::string text = key_string_of(key, "key");
  auto it = cache.entries.find(text);
  if (it == cache.entries.end()) {
    ++cache.misses;
    return py::none();
  }
  ++cache.hits;
  const StoredEntry& e = it->second;
  return make_cache_entry(e.key, e.value, e.metadata, e.type);
}

void memory_set(PyMemoryCache& cache, py::handle key, py::object value, py::handle metadata) {
  // Metadata, key type and key string are all worked out before the map is touched, so a bad
  // argument neither evicts nor replaces anything.
  py::dict meta = dict_argument(metadata, "metadata");
  const CacheType type = cache_key_argument(key, "key").data.type;
  std::string text = key_string_of(key, "key");
  auto it = cache.entries.find(text);
  if (it != cache.entries.end()) {
    // Replacing a value keeps the key's place in the order and evicts nothing, so a key stored
    // again is still as old as its first insertion.
    it.value() = StoredEntry{text, std::move(value), std::move(meta), type};
    return;
  }
  // With max_size 2 and entries a and b, storing c drops a. The empty check matters for max_size
  // 0, where begin() of an empty map could not be erased; the new entry is then stored all the
  // same.
  if (cache.max_size && cache.entries.size() >= *cache.max_size && !cache.entries.empty())
    cache.entries.erase(cache.entries.begin());
  cache.entries.emplace(text, StoredEntry{text, std::move(value), std::move(meta), type});
}

bool memory_delete(PyMemoryCache& cache, py::handle key) {
  const std::string text = key_string_of(key, "key");
  // The result tells whether there was an entry; deleting an absent key is no error.
  return cache.entries.erase(text) > 0;
}

void memory_clear(PyMemoryCache& cache) {
  cache.entries.clear();
  cache.hits = 0;
  cache.misses = 0;
}

py::dict memory_stats(const PyMemoryCache& cache) {
  py::dict d;
  d["backend"] = "memory";
  d["size"] = cache.entries.size();
  // A cache without a bound reports None.
  d["max_size"] = cache.max_size ? py::object(py::int_(*cache.max_size)) : py::object(py::none());
  d["hits"] = cache.hits;
  d["misses"] = cache.misses;
  d["hit_rate"] = hit_rate(cache.hits, cache.misses);
  return d;
}

// The default object has no max_size, so nothing is ever evicted from it.
py::object new_memory_cache() { return py::cast(PyMemoryCache{}); }

bool is_memory_cache(py::handle object) { return py::isinstance<PyMemoryCache>(object); }

void register_memory_cache(py::module_& m) {
  py::class_<PyMemoryCache> memory_cache_class(m, "MemoryCache", msg::kMemoryCacheDoc);
  define_members_on_first_use(memory_cache_class, +[](py::class_<PyMemoryCache>& cls) {
    cls.def(py::init([](py::handle max_size) { return PyMemoryCache{u64_argument(max_size, "max_size"), {}, 0, 0, {}}; }),
             py::arg("max_size") = py::none())
        .def(
            "get", [](PyMemoryCache& c, py::handle key) { ExclusiveAccess use(c.flag); return memory_get(c, key); },
            msg::kGetDoc, py::arg("key"))
        .def(
            "set",
            [](PyMemoryCache& c, py::handle key, py::object value, py::handle metadata) {
              // The hold covers the whole store, including the key string, as memory_set expects.
              ExclusiveAccess use(c.flag);
              memory_set(c, key, std::move(value), metadata);
            },
            msg::kSetDoc, py::arg("key"), py::arg("value"), py::arg("metadata") = py::none())
        .def(
            "delete", [](PyMemoryCache& c, py::handle key) { ExclusiveAccess use(c.flag); return memory_delete(c, key); },
            msg::kDeleteDoc, py::arg("key"))
        .def(
            "clear", [](PyMemoryCache& c) { ExclusiveAccess use(c.flag); memory_clear(c); }, msg::kClearDoc)
        .def(
            "exists",
            [](const PyMemoryCache& c, py::handle key) {
              SharedAccess use(c.flag);
              // Looks in the map directly instead of through memory_get, so asking whether a key
              // exists moves no counter and shared access is enough.
              return c.entries.contains(key_string_of(key, "key"));
            },
            msg::kExistsDoc, py::arg("key"))
        .def(
            "stats", [](const PyMemoryCache& c) { SharedAccess use(c.flag); return memory_stats(c); }, msg::kStatsDoc)
        .def_property_readonly("max_size",
                               [](const PyMemoryCache& c) -> py::object {
                                 SharedAccess use(c.flag);
                                 return c.max_size ? py::object(py::int_(*c.max_size)) : py::object(py::none());
                               })
        .def_property_readonly("hits", [](const PyMemoryCache& c) { SharedAccess use(c.flag); return c.hits; })
        .def_property_readonly("misses", [](const PyMemoryCache& c) { SharedAccess use(c.flag); return c.misses; });
  });
  use_bare_class_name(m, "MemoryCache");
  split_class_doc(m, "MemoryCache");
}

}  // namespace velmor::cache
