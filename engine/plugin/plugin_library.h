// One opened plugin library, shared by reference count among everything that may still call
// into its code (the loader's registry, module hooks, plugin functions, plugin objects). The
// last reference closes it, so it must outlive every callback pointer taken from it.
#pragma once

#include <memory>

#include "engine/plugin/plugin_abi.h"

namespace velmor::engine {

class PluginLibrary {
 public:
  // Takes over a handle from dlopen; null means nothing to close (libraries linked in).
  explicit PluginLibrary(void* dl_handle) : handle_(dl_handle) {}
  PluginLibrary(const PluginLibrary&) = delete;
  PluginLibrary& operator=(const PluginLibrary&) = delete;
  ~PluginLibrary();

  void* handle() const { return handle_; }

 private:
  void* handle_;
};

using PluginLibraryRef = std::shared_ptr<PluginLibrary>;

// A module's object callbacks (each may be null) with the library that holds their code.
struct ObjectHooks {
  PluginMethodCallFn method_call = nullptr;
  PluginGetAttrFn get_attr = nullptr;
  PluginDropFn drop_object = nullptr;
  PluginHasAttrFn has_attr = nullptr;
  PluginLibraryRef library;
};

}  // namespace velmor::engine
