// Closing a plugin library when its last user is gone.
#include "engine/plugin/plugin_library.h"

#include <dlfcn.h>

namespace velmor::engine {

PluginLibrary::~PluginLibrary() {
  // Nothing useful can be done about a failing close; the process keeps the mapping.
  if (handle_) (void)dlclose(handle_);
}

}  // namespace velmor::engine
