// The builtins that the VM treats as pure when it records a trace: a call of one of these names
// may be kept in a trace as a pure call. The dispatch loop and the Python constant
// JIT_PURE_BUILTINS of module _vorn read this one table.
#pragma once

#include <array>
#include <string_view>

namespace velmor::vm {

inline constexpr std::array<std::string_view, 27> kJitPureBuiltins = {
    "abs",  "all", "any", "bool",  "complex", "dict",   "divmod", "enumerate", "filter",
    "float", "fold", "int", "len",   "list",    "map",    "max",    "min",       "pow",
    "range", "reduce", "round", "set", "sorted", "str",  "sum",    "tuple",     "zip",
};

constexpr bool is_jit_pure_builtin(std::string_view name) {
  for (std::string_view pure : kJitPureBuiltins) {
    if (pure == name) return true;
  }
  return false;
}

}  // namespace velmor::vm
