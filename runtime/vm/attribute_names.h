// The Python str objects of the attribute names that GetAttr and SetAttr look up on Python
// objects, kept per (code object, name index) so that a hot attribute access neither builds a
// str nor hashes one: the cached str is interned and carries its hash. An entry is trusted only
// after its text is compared with the name again (a code object's address may be reused).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "runtime/value/py_ref.h"

namespace velmor::vm {

struct AttributeNameEntry {
  const void* code = nullptr;
  uint32_t name_index = 0;
  PyRef name;
};

inline constexpr std::size_t kAttributeNameCacheSize = 256;  // a power of two

class AttributeNameCache {
 public:
  // The str of `name` (the code's name at `name_index`), borrowed from the cache; null with a
  // Python error pending when it cannot be made.
  PyObject* lookup(const void* code, uint32_t name_index, std::string_view name);

 private:
  std::array<AttributeNameEntry, kAttributeNameCacheSize> entries_{};
};

}  // namespace velmor::vm
