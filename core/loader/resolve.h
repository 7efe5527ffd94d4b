// From the text a program passes to `import` (the import target) to a file-system location and a
// module kind: the shape rules of targets, the search list, the file names tried for each
// protocol, relative targets and the package boundary they may not cross. Nothing is loaded here
// and nothing is kept between calls; the import loader decides what a miss means.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace velmor::loader {

enum class ModuleKind : uint8_t { Source = 0, PythonFile = 1, NativeExtension = 2, Package = 3 };

// The protocol word naming the native implementation: in protocol arguments, in the list of
// valid protocols and in cache keys.
inline constexpr std::string_view kNativeProtocol = "nv";

// Success, or the message of the first shape rule the target breaks.
tl::expected<void, std::string> classify_import_target(std::string_view target);

// The number of leading dots and the text after them.
std::pair<size_t, std::string_view> relative_import_level(std::string_view target);

struct CandidateExtension {
  std::string_view extension;
  ModuleKind kind;
};
// The file extensions a protocol tries, in order (no native names; see resolve_module_path).
std::span<const CandidateExtension> module_extensions(std::optional<std::string_view> protocol);

// "io" -> ("velmor_io", 0), "sys" -> ("velmor_sys", 1), anything else nothing.
std::optional<std::pair<std::string_view, int>> builtin_plugin_alias(std::string_view target);

// The caller's directory, the current directory (the process's when none is given) and the
// directories of VELMOR_PATH, canonicalised, each kept at its first place.
std::vector<std::string> module_search_dirs(const std::optional<std::string>& caller_dir,
                                            const std::optional<std::string>& current_dir);
// The directories of VELMOR_STDLIB_PATH, in order, as written.
std::vector<std::string> stdlib_dirs();

// The nearest of `dir` and its ancestors holding a regular file "lib.toml".
std::optional<std::string> find_package_root(const std::string& dir);

struct ResolvedModule {
  std::string path;
  ModuleKind kind;
};

// A relative target ('.m', '..pkg.m') from the caller's directory. The error is the message.
tl::expected<ResolvedModule, std::string> resolve_module_in_dir(std::string_view target, const std::string& caller_dir,
                                                               std::optional<std::string_view> protocol,
                                                               std::string_view ext_suffix);

// A bare or dotted target over the search list; nothing when no candidate exists.
std::optional<ResolvedModule> resolve_module_path(std::string_view target, const std::optional<std::string>& caller_dir,
                                                  std::optional<std::string_view> protocol,
                                                  std::string_view ext_suffix,
                                                  const std::optional<std::string>& current_dir);

}  // namespace velmor::loader
