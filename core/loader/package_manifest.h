// Packages: a directory holding a manifest "lib.toml" that names the entry-point source file
// and, optionally, the names an importer sees. Reading the manifest and placing the entry point
// are checked here; running the entry point is the loader's business.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace velmor::loader {

struct PackageManifest {
  std::string entry = "main.vlm";
  // The string elements of lib.exports.include, in order; nothing without an export list.
  std::optional<std::vector<std::string>> include;
};

enum class PackageErrorKind { Unreadable, InvalidToml, EntryMissing, EntryEscapes };
struct PackageError {
  PackageErrorKind kind;
  std::string message;
};

// The manifest of the package directory `dir`, imported as `import_name`.
tl::expected<PackageManifest, PackageError> read_package_manifest(const std::string& dir,
                                                                  const std::string& import_name);

// The canonical path of the entry point, which must exist and lie inside the package directory
// (a symbolic link to a file inside it is fine).
tl::expected<std::string, PackageError> package_entry_path(const std::string& dir, const std::string& import_name,
                                                           const std::string& entry);

}  // namespace velmor::loader
