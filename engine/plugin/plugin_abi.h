// The C-level records shared with native plugins, byte for byte: the value builders the host
// hands to `velmor_plugin_init` (HostBuilders), the static module description a plugin returns
// (PluginDescriptor with its PluginAttr array) and the result of every plugin callback
// (PluginResult). Values cross as raw 64-bit PureValue words. Nothing here may change size or
// order: plugins are built separately against the same layout.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor::engine {

inline constexpr uint32_t PLUGIN_ABI_MAGIC = 0x564C5054;  // "VLPT"
inline constexpr uint32_t PLUGIN_ABI_VERSION = 6;
inline constexpr uint32_t PLUGIN_OK = 0;
inline constexpr uint32_t PLUGIN_EXIT = 0x45584954;  // "EXIT"
inline constexpr uint32_t PLUGIN_ATTR_HOST_BUILT = 1;
inline constexpr uint32_t PLUGIN_RESULT_OBJECT = 1;
inline constexpr uint32_t PLUGIN_RESULT_HOST_BUILT = 2;

extern "C" {

struct PluginResult {
  uint64_t value;
  uint32_t status;
  uint32_t flags;
  const char* message;
};

struct PluginAttr {
  const char* name;
  uint64_t value;
  uint32_t flags;
};

using PluginCallFn = PluginResult (*)(const char* name, const uint64_t* args, uint64_t nargs,
                                      const char* const* kw_names, const uint64_t* kw_values,
                                      uint64_t nkw);
using PluginMethodCallFn = PluginResult (*)(uint64_t handle, const char* name,
                                            const uint64_t* args, uint64_t nargs,
                                            const char* const* kw_names,
                                            const uint64_t* kw_values, uint64_t nkw);
using PluginGetAttrFn = PluginResult (*)(uint64_t handle, const char* name);
using PluginDropFn = void (*)(uint64_t handle);
using PluginHasAttrFn = int32_t (*)(uint64_t handle, const char* name);

struct PluginDescriptor {
  uint32_t magic;
  uint32_t abi_version;
  const char* module_name;
  const char* module_version;
  uint32_t num_attrs;
  const PluginAttr* attrs;
  uint32_t num_functions;
  const char* const* function_names;
  PluginCallFn call;
  PluginMethodCallFn method_call;
  PluginGetAttrFn get_attr;
  PluginDropFn drop_object;
  PluginHasAttrFn has_attr;
};

struct HostBuilders {
  uint64_t (*make_str)(const uint8_t* bytes, uint64_t len);
  uint64_t (*make_bytes)(const uint8_t* bytes, uint64_t len);
  uint64_t (*make_list)(const uint64_t* items, uint64_t count);
  uint64_t (*make_dict)(const uint64_t* keys, const uint64_t* values, uint64_t count);
  uint64_t (*make_int_from_decimal)(const uint8_t* text, uint64_t len);
};

using PluginInitFn = const PluginDescriptor* (*)(const HostBuilders* builders);

}  // extern "C"

static_assert(sizeof(PluginResult) == 24 && offsetof(PluginResult, message) == 16);
static_assert(sizeof(PluginAttr) == 24 && offsetof(PluginAttr, flags) == 16);
static_assert(sizeof(PluginDescriptor) == 96);
static_assert(offsetof(PluginDescriptor, attrs) == 32 && offsetof(PluginDescriptor, function_names) == 48);
static_assert(offsetof(PluginDescriptor, call) == 56 && offsetof(PluginDescriptor, has_attr) == 88);
static_assert(sizeof(HostBuilders) == 40 && offsetof(HostBuilders, make_dict) == 24);

// The host's dict builder (HostBuilders::make_dict): pairs inserted in order, a later equal key
// replaces the earlier entry's value in place. Takes over every key and value; when a key is
// not hashable releases all of them and the dict built so far and returns PURE_ERROR_WORD's
// bits. Null arrays give an empty dict and consume nothing.
extern "C" uint64_t velmor_host_make_dict(const uint64_t* keys, const uint64_t* values,
                                          uint64_t count);

}  // namespace velmor::engine
