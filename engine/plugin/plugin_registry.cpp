// Loading and registering native plugins. The load sequence checks the descriptor field by
// field in a fixed order, so that each broken plugin gets the one message naming its fault;
// after dlopen succeeded, every failure closes the library again (PluginLibrary's destructor).
#include "engine/plugin/plugin_registry.h"

#include <dlfcn.h>

#include <fmt/format.h>

#include <cstring>
#include <memory>
#include <optional>

#include "core/ir/utf8.h"
#include "engine/plugin/host_builders.h"
#include "engine/plugin/plugin_messages.h"
#include "engine/pure_builders.h"

namespace velmor::engine {

namespace {

// Gives load and registration failures one error kind, so callers can tell them apart only by
// text.
PureVmError plugin_error(std::string text) { return PureVmError::make(PureVmErrorKind::RuntimeError, std::move(text)); }

// dlerror() returns the latest error and clears it, so this must run before any other dl call. The
// callers format it inside their return expression, which is evaluated before the library's
// destructor calls dlclose.
std::string dl_error_text(std::string_view failed, std::string_view silent) {
  const char* text = dlerror();
  if (!text) return std::string(silent);
  return fmt::format("{}: {}", failed, text);
}

}  // namespace

// Floats are tested before the tag is read. The four accepted tags are immediates, which own no
// cell.
bool is_plugin_scalar(PureValue v) {
  if (v.is_float()) return true;
  const PureTag tag = v.tag();
  return tag == PureTag::Int || tag == PureTag::Bool || tag == PureTag::Nil || tag == PureTag::Enum;
}

// Module "geo" and function "area" give "__plugin::geo::area". The same string is the lookup key
// and the exported value, so a call can find its pointer from the value alone.
std::string qualified_plugin_name(std::string_view module_name, std::string_view function_name) {
  return fmt::format("{}{}::{}", plugin_msg::kQualifiedPrefix, module_name, function_name);
}

// The pointer is bare. The registry's library reference keeps its code mapped, so a caller that
// may outlast the registry needs a PluginLibraryRef of its own.
PluginCallFn PluginRegistry::plugin_function(std::string_view qualified_name) const {
  auto it = functions_.find(std::string(qualified_name));
  return it == functions_.end() ? nullptr : it->second;
}

// Returns a copy, whose library member raises the reference count; the callbacks stay callable
// even after the registry is gone.
std::optional<ObjectHooks> PluginRegistry::plugin_object_hooks(std::string_view module_name) const {
  auto it = object_hooks_.find(std::string(module_name));
  if (it == object_hooks_.end()) return std::nullopt;
  return it->second;
}

// Works only on a local result, so a failure halfway drops what was collected and leaves the
// registry untouched. Functions come after attributes: one with an attribute's name replaces that
// value but keeps the attribute's position.
PureResult<RegisteredExports> register_plugin_exports(const PluginDescriptor& d, std::string_view module_name,
                                                      std::string_view target) {
  RegisteredExports out;
  if (d.num_attrs != 0 && !d.attrs) return tl::unexpected(plugin_error(fmt::format(plugin_msg::kAttrsNull, target, d.num_attrs)));
  for (uint32_t i = 0; i < d.num_attrs; ++i) {
    const PluginAttr& attr = d.attrs[i];
    // A null name counts as an empty one, since building a string_view from null is undefined.
    const std::string_view name = attr.name ? std::string_view(attr.name) : std::string_view();
    if (!ir::is_valid_utf8(name)) return tl::unexpected(plugin_error(fmt::format(plugin_msg::kAttrNameUtf8, target)));
    const PureValue value{attr.value};
    if (!(attr.flags & PLUGIN_ATTR_HOST_BUILT) && !is_plugin_scalar(value))
      return tl::unexpected(plugin_error(fmt::format(plugin_msg::kAttrNonScalar, target, name)));
    out.exports.insert_or_assign(std::string(name), PureRef::share(value));
  }
  if (d.num_functions != 0 && !d.function_names)
    return tl::unexpected(plugin_error(fmt::format(plugin_msg::kFunctionsNull, target, d.num_functions)));
  for (uint32_t i = 0; i < d.num_functions; ++i) {
    const char* raw = d.function_names[i];
    const std::string_view name = raw ? std::string_view(raw) : std::string_view();
    if (!ir::is_valid_utf8(name)) return tl::unexpected(plugin_error(fmt::format(plugin_msg::kFunctionNameUtf8, target)));
    std::string qualified = qualified_plugin_name(module_name, name);
    // The functions of a module share the descriptor's one call pointer, so their entries differ
    // only in the key.
    out.functions.insert_or_assign(qualified, d.call);
    // make_str returns a word that already owns one reference; adopt hands that one to the map.
    out.exports.insert_or_assign(std::string(name), PureRef::adopt(make_str(qualified)));
  }
  return out;
}

// The registry's maps are written only after the last check, which is what keeps them unchanged on
// failure. A new check belongs before those writes.
PureResult<LoadedPlugin> PluginRegistry::load_native_plugin(const std::string& path, std::string_view target) {
  std::string canonical;
  {
    // realpath reads a C string and would stop at the NUL, so "a.so", NUL, "x" would silently open
    // "a.so".
    if (path.find('\0') != std::string::npos)
      return tl::unexpected(
          plugin_error(fmt::format(plugin_msg::kCannotResolve, path, "file name contained an unexpected NUL byte")));
    // With a null buffer realpath allocates the result with malloc, hence the free deleter.
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
    if (!resolved) {
      // Saved first, because strerror and the formatting may change errno.
      const int err = errno;
      return tl::unexpected(plugin_error(
          fmt::format(plugin_msg::kCannotResolve, path, fmt::format("{} (os error {})", std::strerror(err), err))));
    }
    canonical = resolved.get();
  }
  // Links and relative spellings of one file resolve to the same key. Without this check dlopen
  // would return the same handle and the entry point would run twice.
  if (libraries_.contains(canonical)) return tl::unexpected(plugin_error(fmt::format(plugin_msg::kAlreadyLoaded, target)));

  // RTLD_LOCAL keeps this plugin's symbols out of the lookup for libraries loaded later.
  void* handle = dlopen(canonical.c_str(), RTLD_LAZY | RTLD_LOCAL);
  if (!handle)
    return tl::unexpected(plugin_error(
        fmt::format(plugin_msg::kCannotLoad, path, dl_error_text(plugin_msg::kDlopenFailed, plugin_msg::kDlopenSilent))));
  // From here on the library closes itself on every early return.
  PluginLibraryRef library = std::make_shared<PluginLibrary>(handle);

  (void)dlerror();
  // The error state was cleared just before, so a text found after a failure belongs to this
  // lookup.
  void* symbol = dlsym(handle, "velmor_plugin_init");
  if (!symbol)
    return tl::unexpected(plugin_error(
        fmt::format(plugin_msg::kMissingInit, target, dl_error_text(plugin_msg::kDlsymFailed, plugin_msg::kDlsymSilent))));
  auto init = reinterpret_cast<PluginInitFn>(symbol);
  const PluginDescriptor* d = init(host_builders());
  if (!d) return tl::unexpected(plugin_error(fmt::format(plugin_msg::kInitNull, target)));
  // Magic and version are checked before any other field is read, because only a match says that
  // the rest has the expected layout.
  if (d->magic != PLUGIN_ABI_MAGIC)
    return tl::unexpected(plugin_error(fmt::format(plugin_msg::kBadMagic, target, d->magic, PLUGIN_ABI_MAGIC)));
  if (d->abi_version != PLUGIN_ABI_VERSION)
    return tl::unexpected(plugin_error(fmt::format(plugin_msg::kBadVersion, target, d->abi_version, PLUGIN_ABI_VERSION)));
  // A view into the descriptor's memory, so the maps and the result below store copies.
  const std::string_view module_name = d->module_name ? std::string_view(d->module_name) : std::string_view();
  if (!ir::is_valid_utf8(module_name)) return tl::unexpected(plugin_error(fmt::format(plugin_msg::kModuleNameUtf8, target)));
  if (module_name != target)
    return tl::unexpected(plugin_error(fmt::format(plugin_msg::kNameMismatch, module_name, target)));
  auto registered = register_plugin_exports(*d, module_name, target);
  if (!registered) return tl::unexpected(std::move(registered.error()));

  // Positional: the order must follow the fields of ObjectHooks, with drop_object before has_attr.
  // The library is copied here and moved into libraries_ below, so both maps hold a reference.
  ObjectHooks hooks{d->method_call, d->get_attr, d->drop_object, d->has_attr, library};
  object_hooks_.insert_or_assign(std::string(module_name), std::move(hooks));
  libraries_.emplace(std::move(canonical), std::move(library));
  for (auto& [name, call] : registered->functions) functions_.insert_or_assign(name, call);
  return LoadedPlugin{std::string(module_name), std::move(registered->exports)};
}

}  // namespace velmor::engine
