// The Python side of the builtins table (runtime/host/vm_host.cpp): velmor._host_sources
// (python/velmor/_host_sources.py) holds the identity decorator behind `jit` and `pure`, the
// library functions fold, reduce and concat, the spread helpers behind collection literals
// with spread elements, and the factory of the .vlm loader the import machinery uses. A host
// reads them as the module's attributes: the module loads from cached bytecode once, and
// nothing is compiled when a host is built.
#pragma once

namespace velmor::host {

inline constexpr const char* kHostSourcesModule = "velmor._host_sources";

// The `cached` builtin imports its module at its first call instead of at every start (0.6 M
// instructions); the host binds it when the interpreter has the package and has loaded the
// native module, the module's one import. Whether it has the package is told from the package
// folder's name within velmor's own, without importing it.
inline constexpr const char* kNativeModule = "velmor._vorn";
inline constexpr const char* kPackageName = "velmor";
inline constexpr const char* kMemoizationPackage = "velmor.cachesys";
inline constexpr const char* kMemoizationFolder = "cachesys";
inline constexpr const char* kMemoizationModule = "velmor.cachesys.memoization";
inline constexpr const char* kMemoizationDecorator = "standalone_cached";
inline constexpr const char* kCachedName = "cached";
inline constexpr const char* kCachedDoc =
    "cached(function)\n--\n\n"
    "Wraps function so that a repeated call with equal arguments returns the stored result\n"
    "(velmor.cachesys.memoization.standalone_cached, imported at the first call).";

}  // namespace velmor::host
