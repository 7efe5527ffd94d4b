// VMHost: the standalone host of pipeline runs and of VMFunction calls from Python. It owns the
// VM's Globals map and fills it, once, with every name a script sees without importing
// anything: a fixed selection of Python builtins, True/False/None, the language's library
// functions (jit, pure, cached, freeze, thaw, fold, reduce, concat), the spread helpers of
// collection literals, META, ND, RUNTIME and the `import` loader. It answers the host
// operation table natively.
//
// A VMHost is used on one thread only, with the interpreter lock held. Tear-down and cycle
// collector support belong to the code that owns the host (pipeline, VMFunction call).
#pragma once

#include <Python.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/host/host_ops.h"
#include "runtime/host/operator_callables.h"
#include "runtime/value/globals.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::host {

using NameSet = std::unordered_set<std::string, NameHash, NameEqual>;

// The Python builtins bound under their own names, in binding order.
inline constexpr std::array<const char*, 69> kPythonBuiltinNames = {
    "abs", "min", "max", "range", "len", "int", "float", "str", "bool", "list", "dict", "tuple", "set",
    "complex", "sorted", "reversed", "enumerate", "zip", "map", "filter", "format", "repr", "ascii", "sum",
    "round", "isinstance", "hasattr", "getattr", "setattr", "print", "input", "open", "chr", "ord", "hex",
    "bin", "oct", "hash", "id", "callable", "iter", "next", "any", "all", "slice", "frozenset", "bytes",
    "bytearray", "memoryview", "object", "super", "staticmethod", "classmethod", "property", "vars", "dir",
    "Exception", "TypeError", "ValueError", "NameError", "IndexError", "KeyError", "AttributeError",
    "ZeroDivisionError", "RuntimeError", "RecursionError", "MemoryError", "ArithmeticError", "LookupError"};

// Names bound by the builtins table that do not count as builtins (never restricted away).
inline constexpr std::array<std::string_view, 7> kNonBuiltinBindings = {
    "True", "False", "None", "__velmor_spread_list", "__velmor_spread_tuple", "__velmor_spread_set",
    "__velmor_spread_dict"};

enum class NdMode : uint8_t { Sequential = 0, Thread = 1, Process = 2 };

class VMHost {
 public:
  static const HostOps kOps;

  NameSet host_builtin_names;
  vm::PyRef context;
  vm::PyRef module_policy;
  vm::PyRef import_loader;
  std::array<vm::PyRef, kOperatorCount> operator_fns;
  GlobalsRef globals;
  vm::PyRef iter_fn;
  vm::PyRef contains_fn;
  uint64_t nd_workers = 0;  // 0: the machine's available parallelism
  NdMode nd_mode = NdMode::Sequential;
  bool nd_memoize = true;
  // The process workers of process-mode ND batches, made at the first batch that needs them.
  std::shared_ptr<void> worker_pool;

  HostHandle handle() { return {&kOps, this}; }
};

// Builds a host with every builtin bound (see vm_host.cpp for the steps). `module_policy` may
// be null; `registry_key` names the caller's StructRegistry in the thread's registry map (0:
// none). Needs the interpreter lock.
tl::expected<std::unique_ptr<VMHost>, vm::PyError> build_host_builtins(PyObject* module_policy, uint64_t registry_key);

// A host around globals that already exist (a VMFunction called while the thread has current
// host globals): operator callables bound, nothing added to the map.
tl::expected<std::unique_ptr<VMHost>, vm::PyError> host_around_globals(GlobalsRef globals);

// The names of the entries, without True, False, None and the spread helpers.
NameSet collect_builtin_names(const Globals::Reader& entries);
// Entries of the map whose name is a host builtin.
std::size_t count_host_builtins(const VMHost& host);
// Removes every builtin-named entry not in `allowed` (an empty set removes them all), keeping
// the order of what stays. The removed values come back for the caller to release.
std::vector<vm::Value> restrict_host_builtins(VMHost& host, const NameSet& allowed);
// Removes every builtin-named entry that `name in context.globals` rejects. A failing read of
// `globals` or a failing membership test leaves the map unchanged and is the error.
tl::expected<std::vector<vm::Value>, vm::PyError> prune_host_builtins_to_context(VMHost& host, PyObject* context);
// META.file = path; nothing when META is not bound.
tl::expected<void, vm::PyError> set_meta_file(VMHost& host, std::string_view path);

}  // namespace velmor::host
