// Plugin calls. Names and keyword names are copied into NUL-terminated texts that live until the
// callback returns; argument words are copied bitwise (the caller keeps their references). The
// attribute read for the VM copies everything it needs out of the Python object while it holds
// the lock (handle, hooks, a library reference, the name), so that the released stretch
// touches no Python object at all.
#include "runtime/plugin/plugin_calls.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <vector>

#include "core/ir/utf8.h"
#include "engine/plugin/plugin_object.h"
#include "engine/plugin/plugin_registry.h"
#include "runtime/plugin/plugin_messages.h"
#include "runtime/value/deferred_decref.h"
#include "runtime/value/plugin_values.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::plugin {

namespace py = pybind11;
using engine::PureRef;
using engine::PureResult;
using engine::PureValue;
using engine::PureVmError;
using engine::PureVmErrorKind;

namespace {

PureVmError plugin_runtime_error(std::string_view text) {
  return PureVmError::make(PureVmErrorKind::RuntimeError, std::string(text));
}

// The callbacks take names as C strings, so a name such as "a\0b" would reach the plugin as "a".
// The callers test for that first and refuse the name.
bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// The parallel arrays the callbacks take. The pointers stay non-null when there is nothing.
struct MarshalledArgs {
  std::vector<uint64_t> words;
  std::vector<std::string> kw_texts;
  // These point into kw_texts. A short std::string keeps its characters inside the string object,
  // so growing or copying kw_texts would leave the pointers dangling; moving the whole struct is
  // fine, because a moved vector keeps its buffer.
  std::vector<const char*> kw_names;
  std::vector<uint64_t> kw_values;

  // With no arguments this is the address of a static zero. The count passed beside it is 0, so
  // the plugin has nothing to read there.
  const uint64_t* args_data() const { return words.empty() ? &kEmpty : words.data(); }
  const char* const* names_data() const { return kw_names.empty() ? &kNoName : kw_names.data(); }
  const uint64_t* values_data() const { return kw_values.empty() ? &kEmpty : kw_values.data(); }

  static constexpr uint64_t kEmpty = 0;
  static constexpr const char* kNoName = "";
};

// Fails on the first keyword name that holds a NUL byte, before the plugin has been entered. The
// words are copied without touching reference counts, so dropping a half-filled result releases
// nothing.
PureResult<MarshalledArgs> marshal(std::span<const PureValue> args, std::span<const KeywordArg> kwargs) {
  MarshalledArgs out;
  out.words.reserve(args.size());
  for (PureValue v : args) out.words.push_back(v.bits);
  out.kw_texts.reserve(kwargs.size());
  for (const auto& [name, value] : kwargs) {
    if (has_nul(name)) return tl::unexpected(plugin_runtime_error(msg::kKeywordNameNul));
    out.kw_texts.emplace_back(name);
    out.kw_values.push_back(value.bits);
  }
  // The pointers are taken in a second pass, once kw_texts has its final size. Index i of kw_names
  // and of kw_values then describes the same keyword.
  for (const std::string& text : out.kw_texts) out.kw_names.push_back(text.c_str());
  return out;
}

std::string display_text(const PureVmError& e) { return engine::fmt_pure_vm_error(e); }

// Wraps the error twice on purpose: the filled optional says that the object was a plugin object
// and the read failed, while an empty one would send the caller on to ordinary attribute access.
std::optional<tl::expected<vm::Value, vm::VMError>> failed(vm::VMError e) {
  return tl::expected<vm::Value, vm::VMError>(tl::unexpected(std::move(e)));
}

}  // namespace

// Tests the status before the flags, and the object flag before the host-built flag, so a result
// carrying both is treated as an object handle.
PureResult<PureRef> convert_plugin_result(const engine::PluginResult& result, const engine::ObjectHooks& hooks) {
  PureValue word{result.value};
  // The exit code is the low 32 bits of the value read as signed: 0xFFFFFFFF gives -1, and
  // 0x100000003 gives 3. Exit needs its own test ahead of the general one, which would turn it
  // into a runtime error.
  if (result.status == engine::PLUGIN_EXIT)
    return tl::unexpected(PureVmError::exit(static_cast<int32_t>(static_cast<uint32_t>(result.value))));
  if (result.status != engine::PLUGIN_OK) {
    // A failed call may still have handed over a word that the host built. Nobody else will
    // release it, so it is dropped before the error goes back.
    if (result.flags & engine::PLUGIN_RESULT_HOST_BUILT) engine::drop_pure_value(word);
    std::string text = result.message ? ir::utf8_lossy(result.message) : fmt::format(msg::kPluginErrorCode, result.status);
    return tl::unexpected(plugin_runtime_error(text));
  }
  // Here the value is the plugin's own handle and not a host word, so it gets a new record that
  // carries the hooks needed for later calls on the object.
  if (result.flags & engine::PLUGIN_RESULT_OBJECT) return PureRef::adopt(engine::make_plugin_object(result.value, hooks));
  if (result.flags & engine::PLUGIN_RESULT_HOST_BUILT) return PureRef::adopt(word);
  // Without the flag the plugin cannot have built a cell: the word is not the host's to release.
  if (!engine::is_plugin_scalar(word)) return tl::unexpected(plugin_runtime_error(msg::kPluginNonScalar));
  return PureRef::adopt(word);
}

PureResult<PureRef> call_plugin_function(engine::PluginCallFn call, std::string_view name,
                                         std::span<const PureValue> args, std::span<const KeywordArg> kwargs,
                                         const engine::ObjectHooks& hooks) {
  if (has_nul(name)) return tl::unexpected(plugin_runtime_error(msg::kFunctionNameNul));
  const std::string c_name(name);
  auto marshalled = marshal(args, kwargs);
  if (!marshalled) return tl::unexpected(std::move(marshalled.error()));
  const MarshalledArgs& m = *marshalled;
  // The result is converted in the same expression, while c_name and the marshalled arrays are
  // still alive; the plugin's message becomes a std::string before they go.
  return convert_plugin_result(call(c_name.c_str(), m.args_data(), m.words.size(), m.names_data(), m.values_data(),
                                    m.kw_values.size()),
                               hooks);
}

// Follows the same path as call_plugin_function, with the object's handle passed first. The handle
// and the hooks must stay valid until this returns, since no reference is taken here.
PureResult<PureRef> call_plugin_method(uint64_t handle, engine::PluginMethodCallFn method_call, std::string_view name,
                                       std::span<const PureValue> args, std::span<const KeywordArg> kwargs,
                                       const engine::ObjectHooks& hooks) {
  if (has_nul(name)) return tl::unexpected(plugin_runtime_error(msg::kMethodNameNul));
  const std::string c_name(name);
  auto marshalled = marshal(args, kwargs);
  if (!marshalled) return tl::unexpected(std::move(marshalled.error()));
  const MarshalledArgs& m = *marshalled;
  return convert_plugin_result(method_call(handle, c_name.c_str(), m.args_data(), m.words.size(), m.names_data(),
                                           m.values_data(), m.kw_values.size()),
                               hooks);
}

PureResult<PureRef> get_plugin_attr(uint64_t handle, engine::PluginGetAttrFn get_attr, std::string_view name,
                                    const engine::ObjectHooks& hooks) {
  if (has_nul(name)) return tl::unexpected(plugin_runtime_error(msg::kAttributeNameNul));
  const std::string c_name(name);
  return convert_plugin_result(get_attr(handle, c_name.c_str()), hooks);
}

bool plugin_has_attr(uint64_t handle, engine::PluginHasAttrFn has_attr, std::string_view name) {
  if (has_nul(name)) return false;
  const std::string c_name(name);
  return has_attr(handle, c_name.c_str()) != 0;
}

// Works in three stages: collect what the call needs under the lock, ask the plugin without it,
// then turn the word into a Python object and that into a Value with the lock held again.
std::optional<tl::expected<vm::Value, vm::VMError>> plugin_object_getattr(PyObject* object, std::string_view name) {
  py::handle h(object);
  if (!py::isinstance<vm::NativePluginObject>(h)) return std::nullopt;
  engine::PluginObject* record = nullptr;
  PureRef keep;  // holds the cell while the lock is released
  {
    PureValue word = h.cast<vm::NativePluginObject&>().word();
    record = engine::plugin_object_of(word);
    if (!record) return failed(vm::VMError::runtime_error(std::string(msg::kInvalidPluginObject)));
    // Takes a reference of its own. Another thread may drop the Python object once the lock is
    // gone, and the handle must still be valid during the callback.
    keep = PureRef::share(word);
  }
  uint64_t handle = record->handle;
  engine::ObjectHooks hooks = record->hooks;  // one more library reference
  if (!hooks.get_attr) return failed(vm::VMError::runtime_error(fmt::format(msg::kPluginNoAttribute, name)));

  // The caller's view may point into a Python string, so the text is copied before the lock is
  // released.
  std::string name_copy(name);
  // Declared outside the block because the result is needed after the lock has been taken back.
  PureResult<PureRef> attr;
  {
    vm::GilRelease unlocked;
    attr = get_plugin_attr(handle, hooks.get_attr, name_copy, hooks);
    // The copies go while the lock is still released: none of them is a Python object.
    hooks = {};
    keep = PureRef{};
  }
  if (!attr) return failed(vm::VMError::runtime_error(display_text(attr.error())));
  // release() gives up the word's reference, so attr no longer owns it and will not drop it a
  // second time.
  auto object_out = vm::pure_value_to_pyvalue(attr->release());
  if (!object_out) return failed(vm::pyerr_to_vm_error(std::move(object_out.error())));
  auto value = vm::from_pyobject(object_out->get());
  if (!value) return failed(vm::pyerr_to_vm_error(std::move(value.error())));
  return tl::expected<vm::Value, vm::VMError>(*value);
}

// The spans and pointers in the request are used while the lock is released, so the caller must
// keep what they refer to alive until this returns. method_call and hooks must not be null: both
// are used unchecked. Keywords are not part of the request, so the plugin sees a keyword count of
// 0.
tl::expected<PureRef, std::string> call_plugin_method_nogil(const PluginMethodRequest& request) {
  PureResult<PureRef> result;
  {
    vm::GilRelease unlocked;
    result = call_plugin_method(request.handle, request.method_call, request.name, request.args, {}, *request.hooks);
  }
  if (!result) return tl::unexpected(display_text(result.error()));
  return std::move(*result);
}

}  // namespace velmor::plugin
