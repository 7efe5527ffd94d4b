// Texts of module loading: the policy, target shapes, resolution and package manifests. The
// Python-facing layer (runtime/loader, runtime/plugin) formats its own messages from these and
// from its own tables; every text lives here or there once.
#pragma once

#include <string_view>

namespace velmor::loader::msg {

// Policies.
inline constexpr std::string_view kInvalidDefaultAction = "invalid default_action: '{}'";
// The filled-in text is hashed, not only shown: new_module_policy runs XXH64 over it to get
// policy_hash, so changing a single character here changes the hashes. Action "deny" with json and
// math allowed and nothing denied gives "default:deny|allow:json,math|deny:".
inline constexpr std::string_view kCanonicalPolicy = "default:{}|allow:{}|deny:{}";
inline constexpr std::string_view kCannotReadPolicyFile = "{}: {}";
inline constexpr std::string_view kInvalidPolicyToml = "invalid TOML in {}: {}";
inline constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";
inline constexpr std::string_view kNotRegularFile = "not a regular file";
// The size is written out rather than formatted in, so it must be kept in step with
// kMaxSettingsFileBytes in paths.h (16 << 20 bytes).
inline constexpr std::string_view kFileTooLarge = "larger than 16 MiB";
// Takes the key, the expected kind and the found kind; both kinds bring their own article, as in
// "'deny' must be an array, not a string".
inline constexpr std::string_view kPolicyEntryType = "'{}' must be {}, not {}";
inline constexpr std::string_view kProfileNotFound = "profile '{}' not found in {} (available: {})";

// Target shapes.
inline constexpr std::string_view kEmptyTarget = "import: empty module spec";
inline constexpr std::string_view kDotsOnly =
    "invalid relative import: '{}'\n  relative imports require a module name after the dots";
inline constexpr std::string_view kFilePath =
    "file paths in import() are no longer supported: '{}'\n  use a bare name instead: import(\"{}\")";
// Four arguments in order: the path as written, the name and protocol for the first suggestion,
// then the name again for the second.
inline constexpr std::string_view kFileExtension =
    "file extensions in import() are no longer supported: '{}'\n  use: import(\"{}\", protocol=\"{}\") or "
    "import(\"{}\")";

// Relative resolution.
inline constexpr std::string_view kEscapesPackage = "relative import '{}' escapes its package\n  package root: {}";
inline constexpr std::string_view kRelativeNotFound = "relative import '{}' not found\n  looked in: {}";
inline constexpr std::string_view kRelativePathInRest =
    "relative import '{}' may not name a file path\n  use dots between module names";
inline constexpr std::string_view kRelativeOutsideBase = "relative import '{}' resolves outside {}";

// Package manifests.
inline constexpr std::string_view kCannotReadManifest = "cannot read {}: {}";
// Names the package by its import name, where kCannotReadManifest names the manifest's path.
inline constexpr std::string_view kInvalidManifest = "invalid lib.toml in '{}': {}";
inline constexpr std::string_view kEntryNotFound = "package '{}': entry point '{}' not found in {}";
inline constexpr std::string_view kEntryEscapes = "package '{}': entry point '{}' escapes package directory";

}  // namespace velmor::loader::msg
