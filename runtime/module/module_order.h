// The published contents of module _vorn, in the order in which they are added and listed in
// __all__. This table is the one place that fixes that order: an area registers its classes and
// functions under their names (module.cpp), and the module body binds whatever exists in the
// order below, so a class that lands later takes its reserved place without any other change.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace velmor::embedding {

enum class ModuleEntryKind : uint8_t { Class, Function, Constant };

struct ModuleEntry {
  std::string_view name;
  ModuleEntryKind kind;
};

inline constexpr size_t kModuleEntryCount = 126;
extern const std::array<ModuleEntry, kModuleEntryCount> kModuleOrder;

// Classes whose objects are handed out at run time but which are never bound in the module.
extern const std::array<std::string_view, 6> kHandedOutClasses;

// The entry of `name`, or null.
const ModuleEntry* find_module_entry(std::string_view name);
bool is_handed_out_class(std::string_view name);

}  // namespace velmor::embedding
