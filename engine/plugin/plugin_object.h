// The PluginObject heap kind: a plugin's object handle with the callbacks of the module that
// produced it and a reference on its library. However many host references share the cell,
// the plugin sees exactly one drop_object for it, when the last one goes; the library
// reference is given up only after that call, so the callback's code is still mapped.
#pragma once

#include <cstdint>

#include "engine/heap_object.h"
#include "engine/plugin/plugin_library.h"

namespace velmor::engine {

struct PluginObject {
  uint64_t kind_word = heap_kind_word(HeapKind::PluginObject);
  uint64_t handle = 0;
  ObjectHooks hooks;

  PluginObject(uint64_t h, ObjectHooks k) : handle(h), hooks(std::move(k)) {}
  PluginObject(const PluginObject&) = delete;
  PluginObject& operator=(const PluginObject&) = delete;
  ~PluginObject() {
    if (hooks.drop_object) hooks.drop_object(handle);
  }
};

// A new PluginObject cell holding the handle, owned by the returned word.
PureValue make_plugin_object(uint64_t handle, ObjectHooks hooks);

// The cell behind a PluginObject word, or null for any other word.
PluginObject* plugin_object_of(PureValue v);

}  // namespace velmor::engine
