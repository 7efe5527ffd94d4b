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

}  // namespace velmor::host
