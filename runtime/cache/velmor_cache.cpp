// VelmorCache: parse trees and bytecode per source text and compile options, over any backend
// with the methods of MemoryCache (called by name).
#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include "runtime/cache/cache_messages.h"
#include "runtime/cache/cache_types.h"
#include "runtime/cache/memory_cache.h"
#include "runtime/module_registration.h"

namespace velmor::cache {

namespace {

// The backend is held as a plain Python object and reached by attribute name, so a method it lacks
// shows up as an AttributeError at the first call that needs it, not at construction.
struct PyVelmorCache {
  py::object backend;
  bool cache_source = true;
  bool cache_ast = true;
  bool cache_bytecode = true;
};

// Readers, writers and invalidate_all build their keys here, so the three agree on what identifies
// an entry. The flags are part of it: a tree stored with optimize=true, tco=false is looked up
// under another key when both are true.
py::object key_of(const std::string& source, CacheType type, bool optimize, bool tco) {
  return make_cache_key(CacheKeyData{source, type, optimize, tco, {}});
}

// Returns None both when this kind of caching is off and when the backend has no entry, so callers
// handle the two alike.
py::object fetch(const PyVelmorCache& self, bool enabled, CacheType type, py::handle source, py::handle optimize,
                 py::handle tco) {
  // The arguments are converted before the switch is looked at, so a call is checked the same way
  // whether caching is on or off.
  const std::string text = str_argument(source, "source");
  const bool o = bool_argument(optimize, "optimize");
  const bool t = bool_argument(tco, "tco_enabled");
  if (!enabled) return py::none();
  py::object found = self.backend.attr("get")(key_of(text, type, o, t));
  // A miss has to leave before the entry check below, which would turn None into a TypeError.
  if (found.is_none()) return found;
  // Any Python object can be the backend, so what it returns is checked before its value is read.
  if (!is_cache_entry(found)) {
    PyErr_SetString(PyExc_TypeError, fmt::format(msg::kNotACacheEntry, type_name(found)).c_str());
    throw py::error_already_set();
  }
  return found.attr("value");
}

void store(const PyVelmorCache& self, bool enabled, CacheType type, py::handle source, py::object value,
           py::handle optimize, py::handle tco, py::handle metadata) {
  const std::string text = str_argument(source, "source");
  const bool o = bool_argument(optimize, "optimize");
  const bool t = bool_argument(tco, "tco_enabled");
  // The handle arrives unconverted, so its type is checked by hand: None or a dict, subclasses
  // included. None is passed on to the backend as it is.
  if (!metadata.is_none() && !PyDict_Check(metadata.ptr())) raise_argument_type(metadata, "dict", "metadata");
  if (!enabled) return;
  // The arguments go by position, so a backend may name its parameters as it likes.
  self.backend.attr("set")(key_of(text, type, o, t), value, metadata);
}

}  // namespace

void register_velmor_cache(py::module_& m) {
  py::class_<PyVelmorCache> velmor_cache_class(m, "VelmorCache", msg::kVelmorCacheDoc);
  // The unary plus turns the captureless lambda into a plain function pointer.
  define_members_on_first_use(velmor_cache_class, +[](py::class_<PyVelmorCache>& cls) {
    // Taking py::handle keeps pybind11 from converting the flags itself; bool_argument decides
    // what is accepted.
    cls.def(py::init([](py::handle backend, py::handle source, py::handle ast, py::handle bytecode) {
               PyVelmorCache c;
               c.cache_source = bool_argument(source, "cache_source");
               c.cache_ast = bool_argument(ast, "cache_ast");
               c.cache_bytecode = bool_argument(bytecode, "cache_bytecode");
               // The borrow takes a reference of its own to the caller's object, so two caches
               // given one backend share its entries.
               c.backend = backend.is_none() ? new_memory_cache() : py::reinterpret_borrow<py::object>(backend);
               return c;
             }),
             py::arg("backend") = py::none(), py::arg("cache_source") = true, py::arg("cache_ast") = true,
             py::arg("cache_bytecode") = true)
        .def(
            "get_parsed",
            [](const PyVelmorCache& self, py::handle source, py::handle optimize, py::handle tco) {
              return fetch(self, self.cache_ast, CacheType::Ast, source, optimize, tco);
            },
            msg::kGetParsedDoc, py::arg("source"), py::arg("optimize") = true, py::arg("tco_enabled") = true)
        .def(
            "set_parsed",
            [](const PyVelmorCache& self, py::handle source, py::object ast, py::handle optimize, py::handle tco,
               py::handle metadata) {
              store(self, self.cache_ast, CacheType::Ast, source, std::move(ast), optimize, tco, metadata);
            },
            msg::kSetParsedDoc, py::arg("source"), py::arg("ast"), py::arg("optimize") = true,
            py::arg("tco_enabled") = true, py::arg("metadata") = py::none())
        .def(
            "get_bytecode",
            [](const PyVelmorCache& self, py::handle source, py::handle optimize, py::handle tco) {
              return fetch(self, self.cache_bytecode, CacheType::Bytecode, source, optimize, tco);
            },
            msg::kGetBytecodeDoc, py::arg("source"), py::arg("optimize") = true, py::arg("tco_enabled") = true)
        .def(
            "set_bytecode",
            [](const PyVelmorCache& self, py::handle source, py::object bytecode, py::handle optimize, py::handle tco,
               py::handle metadata) {
              store(self, self.cache_bytecode, CacheType::Bytecode, source, std::move(bytecode), optimize, tco, metadata);
            },
            msg::kSetBytecodeDoc, py::arg("source"), py::arg("bytecode"), py::arg("optimize") = true,
            py::arg("tco_enabled") = true, py::arg("metadata") = py::none())
        .def(
            "invalidate_all",
            [](const PyVelmorCache& self, py::handle source) {
              const std::string text = str_argument(source, "source");
              // The caching flags are not consulted, so entries stored through another cache on
              // the same backend go too. Each type gets four deletes, one per flag pair, whether
              // or not that entry was stored; an exception from one ends the loop with the later
              // keys untouched.
              for (CacheType type : kCacheTypes) {
                for (auto [o, t] : {std::pair{true, true}, {true, false}, {false, true}, {false, false}})
                  self.backend.attr("delete")(key_of(text, type, o, t));
              }
            },
            msg::kInvalidateAllDoc, py::arg("source"))
        .def(
            "clear", [](const PyVelmorCache& self) { self.backend.attr("clear")(); }, msg::kClearDoc)
        .def(
            "stats",
            [](const PyVelmorCache& self) {
              py::object stats = self.backend.attr("stats")();
              // The item assignment below needs a real dict, and a backend may return anything.
              if (!PyDict_Check(stats.ptr())) {
                PyErr_SetString(PyExc_TypeError, fmt::format(msg::kNotADict, type_name(stats)).c_str());
                throw py::error_already_set();
              }
              py::dict config;
              config["cache_source"] = self.cache_source;
              config["cache_ast"] = self.cache_ast;
              config["cache_bytecode"] = self.cache_bytecode;
              // Added to the very dict the backend returned, not to a copy, replacing any
              // "cache_config" already in it.
              stats[py::str("cache_config")] = config;
              return stats;
            },
            msg::kStatsDoc)
        .def("__repr__", [](const PyVelmorCache& self) {
          auto flag = [](bool b) { return b ? "true" : "false"; };
          // The name comes from the backend's type, so a custom backend shows its own class,
          // nested ones as Outer.Inner.
          std::string name = text_of(py::type::handle_of(self.backend).attr("__qualname__"));
          return fmt::format(msg::kVelmorCacheRepr, name, flag(self.cache_source), flag(self.cache_ast),
                             flag(self.cache_bytecode));
        });
  });
  // Both calls find the class by its name in the module, so they follow its registration.
  use_bare_class_name(m, "VelmorCache");
  split_class_doc(m, "VelmorCache");
}

}  // namespace velmor::cache
