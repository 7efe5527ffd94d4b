// The Python sources the builtins table runs (runtime/host/vm_host.cpp), each as module source
// in a dictionary of its own, once per interpreter: the identity decorator behind `jit` and
// `pure`; the library functions fold, reduce and concat; the spread helpers behind collection
// literals with spread elements; and the factory of the .vlm loader the import machinery uses.
// Each takes its names from velmor._host_sources (python/velmor/_host_sources.py), which loads
// from cached bytecode: compiling those definitions here cost about 3 M instructions at every
// start.
#pragma once

namespace velmor::host {

inline constexpr const char* kIdentitySource = "from velmor._host_sources import identity\n";

inline constexpr const char* kLibrarySource = "from velmor._host_sources import fold, reduce, concat\n";

inline constexpr const char* kSpreadSource =
    "from velmor._host_sources import (\n"
    "    __velmor_spread_list, __velmor_spread_tuple, __velmor_spread_set, __velmor_spread_dict)\n";

inline constexpr const char* kVlmLoaderSource = "from velmor._host_sources import _make_vlm_loader\n";

// The `cached` builtin imports its module at its first call instead of at every start (0.6 M
// instructions); the host binds it when the interpreter has the package and has loaded the
// native module, the module's one import.
inline constexpr const char* kNativeModule = "velmor._vorn";
inline constexpr const char* kMemoizationPackage = "velmor.cachesys";
inline constexpr const char* kMemoizationModule = "velmor.cachesys.memoization";
inline constexpr const char* kMemoizationDecorator = "standalone_cached";
inline constexpr const char* kCachedName = "cached";
inline constexpr const char* kCachedDoc =
    "cached(function)\n--\n\n"
    "Wraps function so that a repeated call with equal arguments returns the stored result\n"
    "(velmor.cachesys.memoization.standalone_cached, imported at the first call).";

}  // namespace velmor::host
