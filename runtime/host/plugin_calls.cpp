// Plugin calls. The attribute read copies everything it needs out of the Python object while
// it holds the lock (handle, hooks, a library reference, the name), so that the released
// stretch touches no Python object at all.
#include "runtime/host/plugin_calls.h"

#include <pybind11/pybind11.h>

#include <fmt/format.h>

#include <vector>

#include "engine/plugin/plugin_object.h"
#include "runtime/host/host_messages.h"
#include "runtime/value/deferred_decref.h"
#include "runtime/value/plugin_values.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::host {

namespace py = pybind11;
using engine::PureRef;
using engine::PureResult;
using engine::PureValue;
using engine::PureVmError;
using engine::PureVmErrorKind;

namespace plugin_calls_impl {

PureVmError plugin_runtime_error(std::string text) {
  return PureVmError::make(PureVmErrorKind::RuntimeError, std::move(text));
}

// Invalid UTF-8 sequences each become U+FFFD (maximal-subpart rule).
std::string utf8_lossy(const char* text) {
  // Walks the bytes by lead byte: each branch sets len to the length of a valid sequence, or
  // leaves it 0 for a malformed one. Every pass moves i forward by at least 1, so the loop ends on
  // any input.
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  std::size_t n = std::char_traits<char>::length(text);
  std::size_t i = 0;
  // The bound is tested before the read, so a sequence cut off by the end of the text counts as
  // malformed.
  auto continuation = [&](std::size_t at) { return at < n && (s[at] & 0xC0) == 0x80; };
  while (i < n) {
    unsigned char c = s[i];
    std::size_t len = 0;
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = continuation(i + 1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // The second byte has a narrower range after two leads: E0 needs A0 or more, which excludes
      // overlong forms, and ED needs 9F or less, which excludes surrogates. ED A0 80 therefore
      // gives three replacements, one per byte.
      unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      if (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) len = continuation(i + 2) ? 3 : 0;
      if (!len) {
        out += "\xEF\xBF\xBD";
        // Skips the valid prefix as one unit: E2 82 41 advances by 2 and gives one U+FFFD followed
        // by "A", while E2 41 advances by 1.
        i += (i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi) ? 2 : 1;
        continue;
      }
    } else if (c >= 0xF0 && c <= 0xF4) {
      // F0 needs 90 or more to exclude overlong forms; F4 needs 8F or less to stay within
      // U+10FFFF.
      unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      bool second = i + 1 < n && s[i + 1] >= lo && s[i + 1] <= hi;
      if (second && continuation(i + 2) && continuation(i + 3)) {
        len = 4;
      } else {
        out += "\xEF\xBF\xBD";
        // F0 9F 98 41 has three good bytes, so it advances by 3 and keeps the 41 for the next
        // pass.
        i += second ? (continuation(i + 2) ? 3 : 2) : 1;
        continue;
      }
    }
    // Reached by stray continuation bytes, by C0, C1 and F5 to FF, which match no branch, and by a
    // two-byte lead without its continuation.
    if (!len) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text + i, len);
    i += len;
  }
  return out;
}

// A NUL-terminated copy, or nothing when the name holds a NUL byte.
std::optional<std::string> c_name(std::string_view name) {
  // A C string ends at its first NUL, so "ab\0cd" would reach the plugin as "ab", a different
  // name.
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(name);
}

std::string display_text(const PureVmError& e) { return engine::fmt_pure_vm_error(e); }

// The engaged optional tells the caller that the read was handled and failed; an empty one means
// the object is not a plugin object.
std::optional<HostResult<vm::Value>> failed(vm::VMError e) { return HostResult<vm::Value>(tl::unexpected(std::move(e))); }

}  // namespace plugin_calls_impl

using namespace plugin_calls_impl;

// The status is settled before the flags are used to read the value, since the same 64 bits may be
// an exit code, a plugin handle or a value word.
PureResult<PureRef> convert_plugin_result(const engine::PluginResult& result, const engine::ObjectHooks& hooks) {
  PureValue word{result.value};
  // Keeps the low 32 bits as a signed code: 0xFFFFFFFF becomes -1.
  if (result.status == engine::PLUGIN_EXIT)
    return tl::unexpected(PureVmError::exit(static_cast<int32_t>(static_cast<uint32_t>(result.value))));
  if (result.status != engine::PLUGIN_OK) {
    // The error carries only text, so a value the host built for this result has no other owner
    // and is dropped here.
    if (result.flags & engine::PLUGIN_RESULT_HOST_BUILT) engine::drop_pure_value(word);
    std::string text = result.message ? utf8_lossy(result.message)
                                      : fmt::format(msg::kPluginErrorCode, result.status);
    return tl::unexpected(plugin_runtime_error(std::move(text)));
  }
  // With this flag the value is a raw handle, not a value word, so it is wrapped before any test
  // that would read it as one.
  if (result.flags & engine::PLUGIN_RESULT_OBJECT) return PureRef::adopt(engine::make_plugin_object(result.value, hooks));
  if (result.flags & engine::PLUGIN_RESULT_HOST_BUILT) return PureRef::adopt(word);
  // Without the flag the plugin cannot have built a cell: a heap word here points at nothing
  // the host owns.
  if (word.is_heap()) return tl::unexpected(plugin_runtime_error(std::string(msg::kPluginNonScalar)));
  return PureRef::adopt(word);
}

PureResult<PureRef> get_plugin_attr(uint64_t handle, engine::PluginGetAttrFn get_attr, std::string_view name,
                                    const engine::ObjectHooks& hooks) {
  auto copied = c_name(name);
  if (!copied) return tl::unexpected(plugin_runtime_error(std::string(msg::kAttributeNameNul)));
  return convert_plugin_result(get_attr(handle, copied->c_str()), hooks);
}

PureResult<PureRef> call_plugin_method(uint64_t handle, engine::PluginMethodCallFn method_call, std::string_view name,
                                       std::span<const PureValue> args, const engine::ObjectHooks& hooks) {
  auto copied = c_name(name);
  if (!copied) return tl::unexpected(plugin_runtime_error(std::string(msg::kMethodNameNul)));
  std::vector<uint64_t> words;
  words.reserve(args.size());
  // Copies the bits without taking references: the caller keeps the arguments alive until the
  // method returns.
  for (PureValue v : args) words.push_back(v.bits);
  engine::PluginResult result =
      method_call(handle, copied->c_str(), words.data(), words.size(), nullptr, nullptr, 0);
  return convert_plugin_result(result, hooks);
}

std::optional<HostResult<vm::Value>> plugin_object_getattr(PyObject* object, std::string_view name) {
  py::handle h(object);
  if (!py::isinstance<vm::NativePluginObject>(h)) return std::nullopt;
  engine::PluginObject* record = nullptr;
  PureRef keep;  // holds the cell while the lock is released
  {
    PureValue word = h.cast<vm::NativePluginObject&>().word();
    record = engine::plugin_object_of(word);
    if (!record) return failed(vm::VMError::runtime_error(std::string(msg::kInvalidPluginObject)));
    // Must happen before the lock is released: another thread could then drop the Python object
    // and, with it, the last reference to the cell.
    keep = PureRef::share(word);
  }
  uint64_t handle = record->handle;
  engine::ObjectHooks hooks = record->hooks;  // one more library reference
  if (!hooks.get_attr)
    return failed(vm::VMError::runtime_error(fmt::format(msg::kPluginNoAttribute, name)));

  std::string name_copy(name);
  PureResult<PureRef> attr;
  {
    vm::GilRelease unlocked;
    // The result is converted in here too, so a returned handle is already wrapped when the lock
    // is retaken.
    attr = get_plugin_attr(handle, hooks.get_attr, name_copy, hooks);
    // The copies go while the lock is still released: none of them is a Python object.
    hooks = {};
    keep = PureRef{};
  }
  if (!attr) return failed(vm::VMError::runtime_error(display_text(attr.error())));
  // Needs the lock again, as it builds a Python object; release() hands over the reference that
  // attr held.
  auto object_out = vm::pure_value_to_pyvalue(attr->release());
  if (!object_out) return failed(vm::pyerr_to_vm_error(std::move(object_out.error())));
  auto value = vm::from_pyobject(object_out->get());
  if (!value) return failed(vm::pyerr_to_vm_error(std::move(value.error())));
  return HostResult<vm::Value>(*value);
}

// Called with the lock held. The request's hooks must not be null, and its name and arguments must
// stay valid throughout, because nothing is copied before the lock is released. An error comes
// back as text alone, without its kind.
tl::expected<PureRef, std::string> call_plugin_method_nogil(const PluginMethodRequest& request) {
  PureResult<PureRef> result;
  {
    vm::GilRelease unlocked;
    result = call_plugin_method(request.handle, request.method_call, request.name, request.args, *request.hooks);
  }
  if (!result) return tl::unexpected(display_text(result.error()));
  return std::move(*result);
}

}  // namespace velmor::host
