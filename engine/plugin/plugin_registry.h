// The host side of loading a native plugin: the registry of one import loader (the libraries it
// opened, the call pointer of every plugin function, the object callbacks of every module), the
// load sequence that opens a library and checks its descriptor, and the validation of what the
// descriptor exports. No Python here; the runtime builds the module namespace from the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <tsl/ordered_map.h>

#include "engine/plugin/plugin_abi.h"
#include "engine/plugin/plugin_library.h"
#include "engine/pure_value.h"
#include "engine/pure_vm_error.h"

namespace velmor::engine {

// Export name -> value word, in descriptor order (attributes, then functions). Each word owns
// one reference; a function's value is a str holding its qualified name.
using PluginExports = tsl::ordered_map<std::string, PureRef>;
using PluginFunctions = std::unordered_map<std::string, PluginCallFn>;

struct LoadedPlugin {
  std::string module_name;
  PluginExports exports;
};

class PluginRegistry {
 public:
  // The recorded call pointer of "__plugin::<module>::<fn>", or null.
  PluginCallFn plugin_function(std::string_view qualified_name) const;
  // The module's callbacks with a new library reference, or nothing.
  std::optional<ObjectHooks> plugin_object_hooks(std::string_view module_name) const;

  // Opens `path`, runs its entry point with the host's builders and registers the exports
  // under `target`. Every failure leaves the registry unchanged and closes what it opened.
  PureResult<LoadedPlugin> load_native_plugin(const std::string& path, std::string_view target);

 private:
  std::unordered_map<std::string, PluginLibraryRef> libraries_;  // by canonical path
  PluginFunctions functions_;
  std::unordered_map<std::string, ObjectHooks> object_hooks_;  // by module name
};

// A float or a word of tag 0 to 3; everything else (function indexes and types included) is
// non-scalar and must come with a host-built flag.
bool is_plugin_scalar(PureValue v);

// "__plugin::<module>::<fn>"
std::string qualified_plugin_name(std::string_view module_name, std::string_view function_name);

// The exports and functions a descriptor declares, checked. `target` names the plugin in
// messages.
struct RegisteredExports {
  PluginExports exports;
  PluginFunctions functions;
};
PureResult<RegisteredExports> register_plugin_exports(const PluginDescriptor& descriptor,
                                                      std::string_view module_name, std::string_view target);

}  // namespace velmor::engine
