// Texts of the host side of the plugin interface: loading, registration, results and calls.
#pragma once

#include <string_view>

namespace velmor::engine::plugin_msg {

// Loading.
inline constexpr std::string_view kCannotResolve = "cannot resolve plugin path '{}': {}";
// Takes the import target, although the check behind it goes by canonical path; the target shown
// may therefore differ from the name under which the library was first loaded.
inline constexpr std::string_view kAlreadyLoaded = "plugin '{}' already loaded";
// Takes the path as the caller gave it, not the resolved one, then the text from dl_error_text.
inline constexpr std::string_view kCannotLoad = "cannot load native plugin '{}': {}";
inline constexpr std::string_view kDlopenFailed = "dlopen failed";
// Stands alone when dlerror() has no text, whereas kDlopenFailed is followed by a colon and the
// system's text. The dlsym pair below works the same way.
inline constexpr std::string_view kDlopenSilent = "dlopen failed, but system did not report the error";
inline constexpr std::string_view kMissingInit = "plugin '{}' missing symbol 'velmor_plugin_init': {}";
inline constexpr std::string_view kDlsymFailed = "dlsym failed";
inline constexpr std::string_view kDlsymSilent = "dlsym failed, but system did not report the error";
inline constexpr std::string_view kInitNull = "plugin '{}': velmor_plugin_init returned null";
// Arguments are target, found magic, expected magic. Both numbers are padded to eight hex digits,
// so 0x1f prints as 0x0000001f.
inline constexpr std::string_view kBadMagic = "plugin '{}': invalid ABI magic 0x{:08x} (expected 0x{:08x})";
inline constexpr std::string_view kBadVersion = "plugin '{}': ABI version {} (expected {})";
inline constexpr std::string_view kModuleNameUtf8 = "plugin '{}': invalid UTF-8 in module_name";
// The descriptor's own name comes first here and the target second; swapping the arguments would
// still format, but mislead.
inline constexpr std::string_view kNameMismatch = "plugin module name '{}' does not match import spec '{}'";

// Registration.
inline constexpr std::string_view kAttrsNull = "plugin '{}': num_attrs={} but attrs pointer is null";
inline constexpr std::string_view kAttrNameUtf8 = "plugin '{}': invalid UTF-8 in attr name";
inline constexpr std::string_view kAttrNonScalar =
    "plugin '{}': attr '{}' is a non-scalar value without the host-builder flag";
inline constexpr std::string_view kFunctionsNull = "plugin '{}': num_functions={} but functions pointer is null";
inline constexpr std::string_view kFunctionNameUtf8 = "plugin '{}': invalid UTF-8 in function name";
// Part of the key in the registry's function map and of the str exported for a function, so both
// change together with it.
inline constexpr std::string_view kQualifiedPrefix = "__plugin::";

}  // namespace velmor::engine::plugin_msg
