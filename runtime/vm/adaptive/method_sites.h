// Call sites that adapt to their receivers. A CallMethod that meets a struct instance remembers,
// in a small table of the VM keyed by the code object's serial and the method's name index, the
// method that the instance's type resolved the name to. The next call at that site on an
// instance of the same type enters the method straight from the stack; a receiver of another
// type, or a change to the registry's types, makes the site resolve again (and remember anew).
// Nothing here is visible in a code object: the table belongs to the VM.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmor::vm::adaptive {

// What one site remembered for one struct type. `method` is borrowed: the type's method table
// holds it for as long as the registry's key and types version stay those remembered.
struct MethodSite {
  uint64_t code_serial = 0;  // 0: the entry is empty
  uint64_t registry_key = 0;
  uint64_t types_version = 0;
  uint32_t name_index = 0;
  uint32_t type_id = 0;
  PyObject* method = nullptr;  // a VMFunction; null: the name takes the general road for the type
  bool uses_super = false;     // the method's code reads `super`

  bool holds(uint64_t serial, uint32_t name, uint32_t type, uint64_t key, uint64_t version) const {
    return code_serial == serial && name_index == name && type_id == type && registry_key == key &&
           types_version == version;
  }
};

inline constexpr std::size_t kMethodSiteCount = 256;

class MethodSiteCache {
 public:
  MethodSite& at(uint64_t serial, uint32_t name_index) {
    return sites_[((serial * 0x9E3779B97F4A7C15ull + name_index) >> 56) & (kMethodSiteCount - 1)];
  }

 private:
  std::array<MethodSite, kMethodSiteCount> sites_{};
};

}  // namespace velmor::vm::adaptive
