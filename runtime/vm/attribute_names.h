// The Python str objects of the attribute names that GetAttr and SetAttr look up on Python
// objects, kept per (code object, name index) so that a hot attribute access neither builds a
// str nor hashes one: the cached str is interned and carries its hash. An entry names its code
// object by the object's serial, which no later code object takes (a freed object's address may
// be reused, its serial never is), so a hit is trusted without comparing any text.
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "runtime/value/py_ref.h"

namespace velmor::vm {

struct AttributeNameEntry {
  uint64_t code_serial = 0;  // serials start at 1: 0 is an empty entry
  uint32_t name_index = 0;
  PyRef name;
};

inline constexpr std::size_t kAttributeNameCacheSize = 256;  // a power of two

class AttributeNameCache {
 public:
  // The str of `name` (the name at `name_index` of the code object whose serial is
  // `code_serial`), borrowed from the cache; null with a Python error pending when it cannot be
  // made. `name` is read only on a miss.
  PyObject* lookup(uint64_t code_serial, uint32_t name_index, std::string_view name) {
    AttributeNameEntry& e = entry(code_serial, name_index);
    if (e.code_serial == code_serial && e.name_index == name_index) return e.name.get();
    return fill(e, code_serial, name_index, name);
  }

 private:
  AttributeNameEntry& entry(uint64_t code_serial, uint32_t name_index) {
    return entries_[(static_cast<std::size_t>(code_serial) * 31 + name_index) & (kAttributeNameCacheSize - 1)];
  }
  PyObject* fill(AttributeNameEntry& e, uint64_t code_serial, uint32_t name_index, std::string_view name);

  std::array<AttributeNameEntry, kAttributeNameCacheSize> entries_{};
};

}  // namespace velmor::vm
