// The published contents of module _vorn: the order table and the two constants' tables.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "core/vm/jit_pure_builtins.h"
#include "runtime/module/module_constants.h"
#include "runtime/module/module_order.h"

namespace velmor::embedding {
namespace {

// An absent name yields the table's size, 126 by the counts below, which equals no index expected
// in this file, so a lookup that finds nothing shows up as a failed comparison.
size_t index_of(std::string_view name) {
  for (size_t i = 0; i < kModuleOrder.size(); ++i) {
    if (kModuleOrder[i].name == name) return i;
  }
  return kModuleOrder.size();
}

TEST(ModuleOrder, HoldsEveryNameOnceWithItsKind) {
  size_t classes = 0, functions = 0, constants = 0;
  std::set<std::string_view> names;
  for (const ModuleEntry& e : kModuleOrder) {
    // insert().second is false for a repeated name. EXPECT lets the loop go on, so each duplicate
    // is reported by name.
    EXPECT_TRUE(names.insert(e.name).second) << e.name;
    classes += e.kind == ModuleEntryKind::Class;
    functions += e.kind == ModuleEntryKind::Function;
    constants += e.kind == ModuleEntryKind::Constant;
  }
  EXPECT_EQ(classes, 79u);
  EXPECT_EQ(functions, 45u);
  EXPECT_EQ(constants, 2u);
  // A handed-out class must not also be a table entry; its lookup has to end in nullptr.
  for (std::string_view handed_out : kHandedOutClasses) EXPECT_EQ(find_module_entry(handed_out), nullptr);
}

TEST(ModuleOrder, StepsStartWhereTheyShould) {
  const std::pair<std::string_view, size_t> starts[] = {
      {"VM", 0},          {"TreeSitterParser", 6}, {"_reconstruct_struct", 20}, {"VelmorStruct", 21},
      {"build_nd", 31},   {"NDState", 33},         {"should_continue_multiline", 42}, {"Pipeline", 55},
      {"PragmaType", 62}, {"Params", 65},          {"ir_to_json", 72},          {"process_input", 77},
      {"FormatConfig", 78}, {"Severity", 81},      {"DebugCommand", 85},        {"ModulePolicy", 95},
      {"ConfigSource", 96}, {"CacheType", 108},    {"freeze", 115},             {"ContextBase", 117},
      {"DebugSession", 119}, {"log_varez_error_py", 122}, {"OPCODES", 124},     {"JIT_PURE_BUILTINS", 125},
  };
  // Indices count from 0, so adding or removing an entry shifts the names behind it. The two
  // constants come last: 79 + 45 = 124 entries stand before them, which puts them at 124 and 125.
  for (const auto& [name, index] : starts) EXPECT_EQ(index_of(name), index) << name;
}

TEST(ModuleConstants, OpcodeNamesAndPureBuiltins) {
  std::set<std::string_view> names;
  std::set<int> numbers;
  for (const PythonOpcodeName& e : kPythonOpcodeNames) {
    names.insert(e.name);
    numbers.insert(static_cast<int>(e.op));
  }
  // Sets drop repeats, so a name or number used twice among 64 entries would leave fewer than 64.
  EXPECT_EQ(names.size(), 64u);
  EXPECT_EQ(numbers.size(), 64u);
  EXPECT_EQ(kPythonOpcodeNames.front().name, "LOAD_CONST");
  // The casts pin the numbers themselves; renumbering the enum fails here even when its names stay
  // the same.
  EXPECT_EQ(static_cast<int>(kPythonOpcodeNames.front().op), 39);
  EXPECT_EQ(static_cast<int>(kPythonOpcodeNames[3].op), 42);  // LOAD_NAME is LoadScope
  EXPECT_EQ(kPythonOpcodeNames.back().name, "HALT");
  EXPECT_EQ(static_cast<int>(kPythonOpcodeNames.back().op), 86);

  EXPECT_EQ(vm::kJitPureBuiltins.front(), "abs");
  EXPECT_EQ(vm::kJitPureBuiltins.back(), "zip");
  EXPECT_TRUE(vm::is_jit_pure_builtin("fold"));
  EXPECT_FALSE(vm::is_jit_pure_builtin("print"));
}

}  // namespace
}  // namespace velmor::embedding
