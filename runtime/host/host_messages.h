// Texts of the hosts (globals map, GlobalsProxy, VMHost, ContextHost), each
// written once.
#pragma once

#include <string_view>

#include "runtime/value/globals_messages.h"

namespace velmor::host::msg {

// GlobalsProxy.
inline constexpr std::string_view kCantDeleteItem = "can't delete item";
// Filled with the key's type name: a key of 3 gives "argument 'key': expected str, got 'int'".
inline constexpr std::string_view kKeyNotStr = "argument 'key': expected str, got '{}'";
inline constexpr std::string_view kWrongThread = "GlobalsProxy is bound to the thread that created it";
// The wording CPython itself uses when a dict is resized during iteration; `update` raises it
// after its write borrow has ended.
inline constexpr std::string_view kDictChangedSize = "dictionary changed size during iteration";
// A C string rather than a string_view, because pybind11 takes a class docstring as `const char*`.
// The adjacent literals join into one text.
inline constexpr const char* kGlobalsProxyDoc =
    "Exposes Globals to Python as a dict-like object.\n"
    "Used by `_ImportWrapper` to write imported names into the standalone globals.\n"
    "\n"
    "An optional `mirror` (the real Python `context.globals`) makes writes bidirectional: the VM\n"
    "reads the native insertion-ordered map, but the AST executor resolves names from the Python\n"
    "context, so register-time mutations must land in both.";

// VMHost construction.
inline constexpr std::string_view kMissingVlmLoaderFactory = "missing _make_vlm_loader";
inline constexpr std::string_view kMissingHostService = "the host service that builds {} is not installed";
inline constexpr std::string_view kRegistryNotAvailable = "Registry not available in standalone mode";

// Host table.
inline constexpr std::string_view kBadOperatorIndex = "invalid operator index {}";

// ContextHost construction by the VM.
inline constexpr std::string_view kIterFnNotCached = "iter_fn should be cached";
inline constexpr std::string_view kContainsFnNotCached = "contains_fn should be cached";
inline constexpr std::string_view kOperatorNotCached = "operator callable {} should be cached";

// Reached only by a weak proxy, when locking its pointer fails; a proxy with a strong pointer
// keeps its map alive.
inline constexpr std::string_view kProxyGlobalsGone = "the globals of this proxy no longer exist";

// Attribute errors.
inline constexpr std::string_view kAttributeErrorPrefix = "AttributeError: ";
// The format supplies the full stop between its two parts: "x" and "y" give "x. y", so the first
// part should not end with one.
inline constexpr std::string_view kHintJoin = "{}. {}";

}  // namespace velmor::host::msg
