// What every cache class shares: the access flag that refuses a conflicting use at once
// instead of waiting, and the argument checks of the classes' Python surface, which raise
// TypeError "'{}' object is not an instance of '{}'" with a note naming the parameter.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::cache {

namespace py = pybind11;

// 0 free, > 0 shared accesses, -1 exclusive.
struct AccessFlag {
  mutable int64_t state = 0;  // taken through const references too
};

class SharedAccess {
 public:
  explicit SharedAccess(const AccessFlag& flag);
  ~SharedAccess() { --flag_.state; }
  SharedAccess(const SharedAccess&) = delete;
  SharedAccess& operator=(const SharedAccess&) = delete;

 private:
  const AccessFlag& flag_;
};

class ExclusiveAccess {
 public:
  explicit ExclusiveAccess(AccessFlag& flag);
  ~ExclusiveAccess() { flag_.state = 0; }
  ExclusiveAccess(const ExclusiveAccess&) = delete;
  ExclusiveAccess& operator=(const ExclusiveAccess&) = delete;

 private:
  AccessFlag& flag_;
};

[[noreturn]] void raise_argument_type(py::handle got, std::string_view expected, const char* param);

std::string str_argument(py::handle value, const char* param);
// Python bools only.
bool bool_argument(py::handle value, const char* param);
// A dict, or a new empty dict for None (when `none_allowed`).
py::dict dict_argument(py::handle value, const char* param, bool none_allowed = true);
// None, or an integer (through __index__) that fits 64 bits unsigned; a negative one raises
// OverflowError.
std::optional<uint64_t> u64_argument(py::handle value, const char* param);

// The UTF-8 text of a str known to be one (lone surrogates replaced).
std::string text_of(py::handle str);
std::string type_name(py::handle object);

// A class made with a docstring "Name(signature)\n--\n\ntext" keeps it as its text signature
// and shows only the text as its __doc__.
void split_class_doc(py::module_& m, const char* name);

// "{:.1f}%" of hits over lookups, "0.0%" without lookups.
std::string hit_rate(uint64_t hits, uint64_t misses);

}  // namespace velmor::cache
