// lib.toml reading and entry-point placement.
#include "core/loader/package_manifest.h"

#include "core/toml.h"

#include <fmt/format.h>

#include "core/ir/utf8.h"
#include "core/loader/loader_messages.h"
#include "core/loader/paths.h"

namespace velmor::loader {

// Reads a package's lib.toml into a manifest and turns its entry name into a checked, canonical
// path. The two steps are separate calls: a caller reads the manifest first, then passes its entry
// to package_entry_path. Both report failures as a kind with a finished message and keep no state
// between calls.
tl::expected<PackageManifest, PackageError> read_package_manifest(const std::string& dir,
                                                                  const std::string& import_name) {
  const std::string manifest_path = join_path(dir, "lib.toml");
  auto text = read_file(manifest_path);
  // Bad UTF-8 is rewritten as a read failure, so the one check below reports both cases as
  // Unreadable.
  if (text && !ir::is_valid_utf8(*text)) text = tl::unexpected(std::string(msg::kNotUtf8));
  if (!text)
    return tl::unexpected(
        PackageError{PackageErrorKind::Unreadable, fmt::format(msg::kCannotReadManifest, manifest_path, text.error())});
  toml::table table;
  try {
    table = toml::parse(*text, manifest_path);
  } catch (const toml::parse_error& e) {
    return tl::unexpected(
        PackageError{PackageErrorKind::InvalidToml, fmt::format(msg::kInvalidManifest, import_name, e.description())});
  }
  PackageManifest manifest;
  const toml::table* lib = table["lib"].as_table();
  // Without a [lib] table the manifest keeps its defaults: entry "main.vlm" and no export list.
  if (!lib) return manifest;
  if (auto entry = (*lib)["entry"].value<std::string>()) manifest.entry = std::move(*entry);
  const toml::table* exports = (*lib)["exports"].as_table();
  const toml::array* include = exports ? (*exports)["include"].as_array() : nullptr;
  if (include) {
    // Created before the loop so that include = [] gives a present but empty list, distinct from
    // no export list.
    manifest.include.emplace();
    for (const toml::node& element : *include)
      if (auto name = element.value<std::string>()) manifest.include->push_back(std::move(*name));
  }
  return manifest;
}

tl::expected<std::string, PackageError> package_entry_path(const std::string& dir, const std::string& import_name,
                                                           const std::string& entry) {
  // The directory must be canonical like the entry path, or a package reached through a symbolic
  // link would seem not to contain its own files.
  const std::string package_dir = canonical_path(dir).value_or(dir);
  auto entry_path = canonical_path(join_path(dir, entry));
  if (!entry_path)
    return tl::unexpected(
        PackageError{PackageErrorKind::EntryMissing, fmt::format(msg::kEntryNotFound, import_name, entry, dir)});
  // Tested after links and ".." are resolved, so "../x.vlm" or a link leading outside is refused.
  // An absolute entry replaces the directory in join_path and meets the same test.
  if (!path_starts_with(*entry_path, package_dir))
    return tl::unexpected(
        PackageError{PackageErrorKind::EntryEscapes, fmt::format(msg::kEntryEscapes, import_name, entry)});
  return std::move(*entry_path);
}

}  // namespace velmor::loader
