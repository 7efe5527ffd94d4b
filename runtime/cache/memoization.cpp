// Memoization: function results in a MemoryCache under the key of their call text, with an
// index by function name so that one function's results can be dropped together.
#include <pybind11/pybind11.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <tsl/ordered_map.h>

#include "runtime/cache/cache_messages.h"
#include "runtime/cache/memory_cache.h"
#include "runtime/module_registration.h"

namespace velmor::cache {

namespace {

// Turns a call into a text such as a function name with its argument reprs, makes a cache key of
// that text, and reads or writes the result in a MemoryCache held as a Python object. The index
// stands beside that cache: set adds to it once the store has succeeded, and the invalidate
// methods read it and trim it. Methods take their own flag first and the backend's flag second.
// Disabling stops lookups and stores but leaves entries, index and invalidation working, so
// enabling again finds the old results.
struct PyMemoization {
  py::object backend;
  // Function name to pairs of call text and key string. The text is enough to build the key again
  // when a whole function is dropped, and the key string finds the pairs of one call.
  tsl::ordered_map<std::string, std::vector<std::pair<std::string, std::string>>> index;
  bool enabled = true;
  AccessFlag flag;

  // The reference points into the object that backend holds, so it must not outlive this struct.
  PyMemoryCache& cache() const { return backend.cast<PyMemoryCache&>(); }
};

std::string repr_text(py::handle object) { return text_of(py::repr(object)); }

// "f(1,2,a='x',b=3)": positional reprs, then keyword "name=repr" sorted by name bytes.
std::string call_text(const std::string& name, py::handle args, py::handle kwargs) {
  // With no positional arguments this stays empty, which later decides whether a comma is needed
  // before the keywords.
  std::string positional;
  if (PyTuple_Check(args.ptr())) {
    const Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) {
      if (i) positional += ',';
      positional += repr_text(PyTuple_GET_ITEM(args.ptr(), i));
    }
  }
  std::vector<std::pair<std::string, std::string>> keywords;
  if (PyDict_Check(kwargs.ptr())) {
    const Py_ssize_t size = PyDict_GET_SIZE(kwargs.ptr());
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (true) {
      // The repr of a value can run Python code that changes this dict, so the size is compared
      // before each step and the walk stops with an error instead of going on over a resized
      // table.
      if (PyDict_GET_SIZE(kwargs.ptr()) != size) {
        PyErr_SetString(PyExc_RuntimeError, std::string(msg::kDictChangedSize).c_str());
        throw py::error_already_set();
      }
      if (!PyDict_Next(kwargs.ptr(), &pos, &k, &v)) break;
      // PyDict_Next hands out borrowed references. Owning both keeps them alive if a repr removes
      // the item from the dict.
      py::object key = py::reinterpret_borrow<py::object>(k);
      py::object value = py::reinterpret_borrow<py::object>(v);
      if (!PyUnicode_Check(key.ptr())) {
        PyErr_SetString(PyExc_TypeError, fmt::format(msg::kKwargNotStr, type_name(key)).c_str());
        throw py::error_already_set();
      }
      keywords.emplace_back(text_of(key), repr_text(value));
    }
    // Catches a change that left the size as it was, such as one key swapped for another during
    // the walk, when it made the walk see too few or too many items.
    if (static_cast<Py_ssize_t>(keywords.size()) != size) {
      PyErr_SetString(PyExc_RuntimeError, std::string(msg::kDictKeysChanged).c_str());
      throw py::error_already_set();
    }
    // Sorting makes f(a=1, b=2) and f(b=2, a=1) share one text and so one cache entry.
    std::stable_sort(keywords.begin(), keywords.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  std::string keyword_part;
  for (const auto& [k, v] : keywords) {
    if (!keyword_part.empty()) keyword_part += ',';
    keyword_part += k + "=" + v;
  }
  // The comma goes in when both parts have text: f(1) and f(a=1) get none, f(1,a=1) gets one.
  const char* separator = !positional.empty() && !keyword_part.empty() ? "," : "";
  return name + "(" + positional + separator + keyword_part + ")";
}

// Storing, looking up and deleting all build their key here. The fields must stay the same for
// each of them, or a stored result could no longer be found.
py::object call_key(const std::string& text) {
  return make_cache_key(CacheKeyData{text, CacheType::Result, false, false, {}});
}

py::object lookup(PyMemoization& self, py::handle name, py::handle args, py::handle kwargs) {
  const std::string func = str_argument(name, "func_name");
  ExclusiveAccess use(self.flag);
  // A disabled lookup returns before any repr runs and does not reach the backend, so it counts no
  // miss.
  if (!self.enabled) return py::none();
  py::object key = call_key(call_text(func, args, kwargs));
  PyMemoryCache& cache = self.cache();
  // The backend is held after the argument reprs have run, so their Python code does not meet a
  // cache that this call is holding.
  ExclusiveAccess backend(cache.flag);
  return memory_get(cache, key);
}

}  // namespace

void register_memoization(py::module_& m) {
  py::class_<PyMemoization> memoization_class(m, "Memoization", msg::kMemoizationDoc);
  define_members_on_first_use(memoization_class, +[](py::class_<PyMemoization>& cls) {
    cls.def(py::init([](py::handle backend) {
               // Without a backend the object gets a new cache of its own, with no size bound. A
               // given one is kept by reference, so its other users see the same entries and
               // counters.
               if (backend.is_none()) return PyMemoization{new_memory_cache(), {}, true, {}};
               if (!is_memory_cache(backend)) raise_argument_type(backend, "MemoryCache", "backend");
               return PyMemoization{py::reinterpret_borrow<py::object>(backend), {}, true, {}};
             }),
             py::arg("backend") = py::none())
        .def(
            "get",
            [](PyMemoization& self, py::handle name, py::handle args, py::handle kwargs) -> py::object {
              py::object entry = lookup(self, name, args, kwargs);
              // None here is a miss. A stored result of None also comes out of get as None;
              // get_entry tells the two apart, since a hit there gives an entry.
              if (entry.is_none()) return entry;
              return entry.attr("value");
            },
            msg::kMemoGetDoc, py::arg("func_name"), py::arg("args"), py::arg("kwargs"))
        .def("get_entry", &lookup, msg::kMemoGetEntryDoc, py::arg("func_name"), py::arg("args"), py::arg("kwargs"))
        .def(
            "set",
            [](PyMemoization& self, py::handle name, py::handle args, py::handle kwargs, py::object result) {
              const std::string func = str_argument(name, "func_name");
              ExclusiveAccess use(self.flag);
              if (!self.enabled) return;
              std::string text = call_text(func, args, kwargs);
              py::object key = call_key(text);
              // Worked out before the store, so a key string that fails leaves both cache and
              // index as they were.
              std::string key_text = key_string_of(key, "key");
              py::dict metadata;
              metadata["func_name"] = py::str(func);
              metadata["args_count"] = PyTuple_Check(args.ptr()) ? PyTuple_GET_SIZE(args.ptr()) : 0;
              // These names keep the order of the dict, while the call text has them sorted: b=3,
              // a='x' is listed as b, a.
              py::list names;
              if (PyDict_Check(kwargs.ptr())) {
                for (auto item : py::reinterpret_borrow<py::dict>(kwargs)) {
                  if (PyUnicode_Check(item.first.ptr())) names.append(item.first);
                }
              }
              metadata["kwargs_keys"] = names;
              PyMemoryCache& cache = self.cache();
              {
                ExclusiveAccess backend(cache.flag);
                memory_set(cache, key, std::move(result), metadata);
              }
              // Reached when memory_set did not throw. Storing the same call twice adds a second
              // equal pair, which both invalidate methods cope with.
              self.index[func].emplace_back(std::move(text), std::move(key_text));
            },
            msg::kMemoSetDoc, py::arg("func_name"), py::arg("args"), py::arg("kwargs"), py::arg("result"))
        .def(
            "invalidate",
            [](PyMemoization& self, py::handle name) -> uint64_t {
              std::optional<std::string> func;
              if (!name.is_none()) func = str_argument(name, "func_name");
              ExclusiveAccess use(self.flag);
              PyMemoryCache& cache = self.cache();
              if (!func) {
                ExclusiveAccess backend(cache.flag);
                // Counted before the clear. It is the size of the whole backend, so entries put
                // there by other users are counted and dropped too, and the hit and miss counters
                // restart.
                const uint64_t count = cache.entries.size();
                memory_clear(cache);
                self.index.clear();
                return count;
              }
              auto it = self.index.find(*func);
              if (it == self.index.end()) return 0;
              uint64_t removed = 0;
              ExclusiveAccess backend(cache.flag);
              for (const auto& [text, key_text] : it->second) {
                // A pair whose entry was already evicted, or that repeats an earlier pair, deletes
                // nothing and is not counted. Pairs for f(1), f(1) and f(2) with both entries
                // present give 2.
                if (memory_delete(cache, call_key(text))) ++removed;
              }
              // Comes after the loop because the loop reads the vector that this destroys.
              self.index.erase(*func);
              return removed;
            },
            msg::kInvalidateDoc, py::arg("func_name") = py::none())
        .def(
            "invalidate_key",
            [](PyMemoization& self, py::handle name, py::handle args, py::handle kwargs) {
              const std::string func = str_argument(name, "func_name");
              ExclusiveAccess use(self.flag);
              py::object key = call_key(call_text(func, args, kwargs));
              const std::string key_text = key_string_of(key, "key");
              PyMemoryCache& cache = self.cache();
              bool removed = false;
              {
                ExclusiveAccess backend(cache.flag);
                removed = memory_delete(cache, key);
              }
              if (!removed) return false;
              auto it = self.index.find(func);
              if (it != self.index.end()) {
                // The map's iterators give read-only access through it->second; value() is the way
                // to a vector that can be changed.
                auto& pairs = it.value();
                // Removes every pair with this key string, so repeated stores of one call leave
                // nothing behind.
                pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                           [&](const auto& pair) { return pair.second == key_text; }),
                            pairs.end());
                // A name with no pairs left is dropped, so the index does not fill up with empty
                // vectors.
                if (pairs.empty()) self.index.erase(func);
              }
              return true;
            },
            msg::kInvalidateKeyDoc, py::arg("func_name"), py::arg("args"), py::arg("kwargs"))
        .def(
            "enable", [](PyMemoization& self) { ExclusiveAccess use(self.flag); self.enabled = true; }, msg::kEnableDoc)
        .def(
            "disable", [](PyMemoization& self) { ExclusiveAccess use(self.flag); self.enabled = false; }, msg::kDisableDoc)
        .def(
            "stats",
            [](const PyMemoization& self) {
              SharedAccess use(self.flag);
              PyMemoryCache& cache = self.cache();
              SharedAccess backend(cache.flag);
              py::dict d = memory_stats(cache);
              // Added to the backend's own figures, so size, hits and misses cover all users of
              // that cache.
              d["enabled"] = self.enabled;
              return d;
            },
            msg::kStatsDoc)
        .def("__repr__", [](const PyMemoization& self) {
          SharedAccess use(self.flag);
          std::string name = "Unknown";
          py::object type_name_object = py::reinterpret_steal<py::object>(PyType_GetName(Py_TYPE(self.backend.ptr())));
          if (type_name_object) {
            name = text_of(type_name_object);
          } else {
            // A failed name lookup leaves a Python error set. It is cleared so that the repr can
            // still return, with "Unknown" as the name.
            PyErr_Clear();
          }
          return fmt::format(msg::kMemoizationRepr, name, self.enabled ? "true" : "false");
        });
  });
  use_bare_class_name(m, "Memoization");
  split_class_doc(m, "Memoization");
}

}  // namespace velmor::cache
