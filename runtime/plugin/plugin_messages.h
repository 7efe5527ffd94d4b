// Texts of plugin calls, plugin objects and the plugin host as Python and the VM see them.
#pragma once

#include <string_view>

namespace velmor::plugin::msg {

// Calls and results.
inline constexpr std::string_view kInvalidPluginObject = "invalid plugin object";
// Used by the VM's attribute read when the object's hooks hold no get_attr callback. The text is
// an fmt format string: its placeholder count must match the call, and a literal brace would have
// to be doubled.
inline constexpr std::string_view kPluginNoAttribute = "plugin object has no attribute '{}'";
// This text and the next three refuse a name before the plugin is called, since the callbacks
// would read it as ending at the NUL byte.
inline constexpr std::string_view kFunctionNameNul = "plugin function name contains null byte";
inline constexpr std::string_view kAttributeNameNul = "attribute name contains null byte";
inline constexpr std::string_view kMethodNameNul = "method name contains null byte";
inline constexpr std::string_view kKeywordNameNul = "keyword argument name contains null byte";
inline constexpr std::string_view kKeywordNamesStrings = "keyword argument names must be strings";
// The fallback for a failed result without a message: a failing status of 7 reads "plugin error
// (code 7)".
inline constexpr std::string_view kPluginErrorCode = "plugin error (code {})";
// Raised when the status is OK, neither the object flag nor the host-built flag is set, and the
// word is not a plain scalar.
inline constexpr std::string_view kPluginNonScalar = "plugin returned a non-scalar value without the host-builder flag";

// The Python classes.
inline constexpr std::string_view kFnRepr = "<native plugin fn '{}'>";
inline constexpr std::string_view kObjectRepr = "<native plugin object>";
inline constexpr std::string_view kMethodRepr = "<native plugin method '{}'>";
inline constexpr std::string_view kObjectNoAttribute = "'NativePluginObject' object has no attribute '{}'";
inline constexpr std::string_view kObjectNoMethod = "plugin object has no method '{}'";
inline constexpr std::string_view kFnDoc =
    "A bound module-level plugin function: its name, the module's call pointer and object "
    "callbacks, and a reference that keeps the plugin library loaded until it is dropped.";
inline constexpr std::string_view kObjectDoc =
    "A handle to a plugin object: one reference to the host's record of it. The plugin is asked "
    "to drop the object once, when the last reference anywhere goes.";
inline constexpr std::string_view kMethodDoc =
    "A method bound to a plugin object by `NativePluginObject.__getattr__`. It holds the method "
    "name and one reference to the object, released when the method is dropped.";

// The plugin host.
inline constexpr std::string_view kPluginNotFound =
    "native plugin '{}' not found (looked in $VELMOR_STDLIB_PATH and the velmor package directory)";
inline constexpr std::string_view kMissingCallPointer = "plugin '{}': missing call pointer for '{}'";
// The target goes between this and the suffix: "math" gives "libvelmor_math.so".
inline constexpr std::string_view kLibraryPrefix = "libvelmor_";
inline constexpr std::string_view kLibrarySuffix = ".so";

// Module namespaces.
inline constexpr std::string_view kNamespaceNoAttribute = "Module '{}' has no attribute '{}'";
inline constexpr std::string_view kNamespaceRepr = "<ModuleNamespace '{}' [{}]>";
// Starts with a comma and a space so that it can follow names already written; a total of 12 gives
// ", ... (12 total)".
inline constexpr std::string_view kNamespaceMore = ", ... ({} total)";
inline constexpr std::string_view kNamespaceDoc =
    "A module namespace wrapping public attributes for `module.attr` access.";

}  // namespace velmor::plugin::msg
