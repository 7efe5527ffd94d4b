// The Python str objects of the attribute names that GetAttr and SetAttr look up on Python
// objects, kept per (code object, name index) so that a hot attribute access neither builds a
// str nor hashes one: the cached str is interned and carries its hash. An entry names its code
// object by the object's serial, which no later code object takes (a freed object's address may
// be reused, its serial never is), so a hit is trusted without comparing any text.
//
// An entry also remembers where the name was last found when that was a member slot (a builtin
// type's member such as range.stop, or a __slots__ entry): the type's version tag and the slot's
// offset. Python gives a type a new tag whenever anything on it or its bases changes and never
// gives a tag twice, so an object whose type carries that tag has the attribute in that slot, and
// reading it there is what Python's own lookup would do.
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
  // The version tag of the type the name was last found on (0: none), and the offset of the
  // member slot it was found in there, or -1 when it was not in one.
  unsigned int member_version = 0;
  Py_ssize_t member_offset = -1;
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

  // The object in the member slot remembered for the name, borrowed, when `object`'s type still
  // carries the tag it was found with; null otherwise, and when the slot is empty (the full
  // lookup then raises Python's AttributeError). Reads memory only: no Python code, no error.
  PyObject* member_of(uint64_t code_serial, uint32_t name_index, PyObject* object) {
    const AttributeNameEntry& e = entry(code_serial, name_index);
    PyTypeObject* type = Py_TYPE(object);
    if (e.member_version == 0 || e.member_version != type->tp_version_tag || e.member_offset < 0 ||
        e.code_serial != code_serial || e.name_index != name_index ||
        !PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG))
      return nullptr;
    return *reinterpret_cast<PyObject* const*>(reinterpret_cast<const char*>(object) + e.member_offset);
  }

  // After the name (whose str `lookup` gave) was read on `object` by Python's lookup: remembers
  // the member slot it came from, or that it came from none (asked once per type and version).
  void remember_member(uint64_t code_serial, uint32_t name_index, PyObject* object, PyObject* name);

 private:
  AttributeNameEntry& entry(uint64_t code_serial, uint32_t name_index) {
    return entries_[(static_cast<std::size_t>(code_serial) * 31 + name_index) & (kAttributeNameCacheSize - 1)];
  }
  PyObject* fill(AttributeNameEntry& e, uint64_t code_serial, uint32_t name_index, std::string_view name);

  std::array<AttributeNameEntry, kAttributeNameCacheSize> entries_{};
};

}  // namespace velmor::vm
