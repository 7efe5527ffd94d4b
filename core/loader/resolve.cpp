// Target shapes, search lists and resolution. Every function is a pure function of its arguments,
// the environment and the file system.
#include "core/loader/resolve.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/ir/utf8.h"
#include "core/loader/loader_messages.h"
#include "core/loader/paths.h"

namespace velmor::loader {

namespace {

// module_extensions returns spans over these arrays, so they need static storage: as locals of
// that function they would leave the caller with a dangling view.
constexpr std::array<CandidateExtension, 1> kVlmOnly = {{{".vlm", ModuleKind::Source}}};
constexpr std::array<CandidateExtension, 1> kPyOnly = {{{".py", ModuleKind::PythonFile}}};
constexpr std::array<CandidateExtension, 2> kAll = {{{".vlm", ModuleKind::Source}, {".py", ModuleKind::PythonFile}}};
constexpr std::array<std::string_view, 3> kNativePrefixes = {"", "lib", "libvelmor_"};

// A final suffix that makes a target without slashes read as a file name, and the protocol word
// the error message suggests in its place.
struct SuffixHint {
  std::string_view suffix;
  std::string_view protocol;
};
// classify_import_target compares a suffix for equality with the text from the last dot on, so the
// order of entries does not matter. "m.py" matches, while "m.python" and "m.so.1" (whose last part
// is ".1") do not.
constexpr std::array<SuffixHint, 7> kSuffixHints = {{{".py", "py"},
                                                     {".so", "py"},
                                                     {".pyc", "py"},
                                                     {".pyo", "py"},
                                                     {".pyd", "py"},
                                                     {".dll", "py"},
                                                     {".vlm", "vlm"}}};

// The stem of the last component of a path-like target, or the target itself when that component
// is no plain name.
std::string suggested_stem(std::string_view target) {
  std::string_view path = target;
  // Trailing slashes and "/." can alternate, so both are stripped until neither is left:
  // "/a/b.py/./" becomes "/a/b.py/.", then "/a/b.py", whose stem is "b". The size check keeps a
  // lone "/" from being stripped to nothing.
  for (;;) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    if (path.size() >= 2 && path.ends_with("/.")) path.remove_suffix(2);
    else break;
  }
  std::string_view name = last_component(path);
  if (name.empty() || name == "." || name == ".." || name == "/") return std::string(target);
  size_t dot = name.rfind('.');
  // Only the last extension goes, so "a.tar.gz" gives "a.tar". A name whose only dot is the
  // leading one, such as ".env", stays whole, since cutting there would leave an empty stem.
  std::string_view stem = (dot == std::string_view::npos || dot == 0) ? name : name.substr(0, dot);
  if (!ir::is_valid_utf8(stem)) return std::string(target);
  return std::string(stem);
}

// Turns a dotted module name into a relative path without an extension: "pkg.sub.m" becomes
// "pkg/sub/m". No component is checked here.
std::string dots_to_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '.', '/');
  return out;
}

// Appends a directory unless the list already holds it. Comparing canonical forms lets two
// spellings of one directory share the earlier place, which keeps the search order stable.
void offer(std::vector<std::string>& list, const std::string& path) {
  if (auto canonical = canonical_path(path)) {
    if (std::find(list.begin(), list.end(), *canonical) == list.end()) list.push_back(std::move(*canonical));
    return;
  }
  // Without a canonical form the path is kept as written, provided it is a directory, and
  // duplicates are then found by spelling alone.
  if (is_directory(path) && std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

// Segments of a ':'-separated variable that are directories; nothing when it is unset or not
// UTF-8.
std::vector<std::string> directory_segments(const char* variable) {
  std::vector<std::string> out;
  const char* raw = std::getenv(variable);
  // The check covers the whole variable, so one malformed segment discards the well-formed ones
  // too.
  if (!raw || !ir::is_valid_utf8(raw)) return out;
  std::string_view rest(raw);
  for (;;) {
    size_t colon = rest.find(':');
    // When no colon is left, colon is npos and substr takes the whole remainder, so the last
    // segment is handled before the loop ends. Empty segments are dropped: "/a::/b" yields at most
    // "/a" and "/b", and the gap does not stand for the current directory.
    std::string segment(rest.substr(0, colon));
    if (!segment.empty() && is_directory(segment)) out.push_back(std::move(segment));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return out;
}

// A directory counts as a package only with a regular file lib.toml directly inside it.
bool holds_manifest(const std::string& dir) { return is_directory(dir) && is_regular_file(join_path(dir, "lib.toml")); }

// The first candidate file of `rel` in `dir` for the protocol: extensions first, then the
// native library names.
std::optional<ResolvedModule> find_in_dir(const std::string& dir, const std::string& rel,
                                          std::optional<std::string_view> protocol, std::string_view ext_suffix) {
  for (const CandidateExtension& candidate : module_extensions(protocol)) {
    std::string path = join_path(dir, rel + std::string(candidate.extension));
    if (is_regular_file(path)) return ResolvedModule{std::move(path), candidate.kind};
  }
  // An empty optional compares unequal to "vlm", so native names are also tried when no protocol
  // is given. An empty ext_suffix has to stop here: with the empty prefix, a plain file called
  // just `rel` would otherwise be taken for a native extension.
  if (protocol == std::string_view("vlm") || ext_suffix.empty()) return std::nullopt;
  for (std::string_view prefix : kNativePrefixes) {
    std::string path = join_path(dir, std::string(prefix) + rel + std::string(ext_suffix));
    if (is_regular_file(path)) return ResolvedModule{std::move(path), ModuleKind::NativeExtension};
  }
  return std::nullopt;
}

}  // namespace

// The checks run from the general to the specific, and the first failure supplies the message.
// Targets starting with "./" or "../" skip the relative branch on purpose and are reported as file
// paths further down.
tl::expected<void, std::string> classify_import_target(std::string_view target) {
  if (target.empty()) return tl::unexpected(std::string(msg::kEmptyTarget));
  if (target.front() == '.' && !target.starts_with("./") && !target.starts_with("../")) {
    auto [level, rest] = relative_import_level(target);
    // Dots alone name no module: ".." splits into level 2 and an empty rest.
    if (rest.empty()) return tl::unexpected(fmt::format(msg::kDotsOnly, target));
    // The rest names modules, never a path: '.../tmp/evil' would otherwise join as an absolute
    // path and '.a/../../x' climb out of the caller's directory.
    if (rest.find_first_of("/\\") != std::string_view::npos)
      return tl::unexpected(fmt::format(msg::kRelativePathInRest, target));
    // Relative targets return before the suffix check, so ".m.py" is accepted and later means the
    // module "py" below the directory "m".
    return {};
  }
  if (target.front() == '/' || target.front() == '\\' || target.find_first_of("/\\") != std::string_view::npos)
    return tl::unexpected(fmt::format(msg::kFilePath, target, suggested_stem(target)));
  size_t dot = target.rfind('.');
  if (dot != std::string_view::npos) {
    // The suffix includes its dot. For "tools.py" the message gets the stem "tools" and the
    // protocol "py"; a target such as "pkg.vlm" is refused as well, even if a module "vlm" inside
    // "pkg" was meant.
    std::string_view suffix = target.substr(dot);
    for (const SuffixHint& hint : kSuffixHints) {
      if (suffix != hint.suffix) continue;
      std::string_view stem = target.substr(0, dot);
      return tl::unexpected(fmt::format(msg::kFileExtension, target, stem, hint.protocol, stem));
    }
  }
  return {};
}

// "..pkg.m" gives level 2 and "pkg.m"; a target without leading dots gives level 0 and itself. The
// returned text is a view into `target` and must not outlive it.
std::pair<size_t, std::string_view> relative_import_level(std::string_view target) {
  size_t level = 0;
  while (level < target.size() && target[level] == '.') ++level;
  return {level, target.substr(level)};
}

// No protocol means every extension. A protocol other than "vlm" and "py", kNativeProtocol
// included, gets an empty span, which leaves find_in_dir with the native names only.
std::span<const CandidateExtension> module_extensions(std::optional<std::string_view> protocol) {
  if (!protocol) return kAll;
  if (*protocol == "vlm") return kVlmOnly;
  if (*protocol == "py") return kPyOnly;
  return {};
}

std::optional<std::pair<std::string_view, int>> builtin_plugin_alias(std::string_view target) {
  if (target == "io") return std::pair<std::string_view, int>{"velmor_io", 0};
  if (target == "sys") return std::pair<std::string_view, int>{"velmor_sys", 1};
  return std::nullopt;
}

// The order of the offer calls is the search order, and because offer keeps the first occurrence,
// a directory repeated in VELMOR_PATH cannot move the caller's directory back.
std::vector<std::string> module_search_dirs(const std::optional<std::string>& caller_dir,
                                            const std::optional<std::string>& current_dir) {
  std::vector<std::string> list;
  if (caller_dir) offer(list, *caller_dir);
  if (current_dir) {
    offer(list, *current_dir);
  } else {
    // Called with a null buffer and size 0, getcwd allocates the result with malloc, hence the
    // free deleter. On failure it returns null and the list simply goes without the current
    // directory.
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (cwd) offer(list, cwd.get());
  }
  for (const std::string& segment : directory_segments("VELMOR_PATH")) offer(list, segment);
  return list;
}

std::vector<std::string> stdlib_dirs() { return directory_segments("VELMOR_STDLIB_PATH"); }

// The walk starts at `dir` itself and stops at the first manifest, so inside nested packages the
// inner one is the root. It ends with nothing once parent_path has no parent to give.
std::optional<std::string> find_package_root(const std::string& dir) {
  std::optional<std::string> at = dir;
  while (at) {
    if (is_regular_file(join_path(*at, "lib.toml"))) return at;
    at = parent_path(*at);
  }
  return std::nullopt;
}

tl::expected<ResolvedModule, std::string> resolve_module_in_dir(std::string_view target, const std::string& caller_dir,
                                                               std::optional<std::string_view> protocol,
                                                               std::string_view ext_suffix) {
  auto [level, rest] = relative_import_level(target);
  // Checked again here so that the function does not depend on classify_import_target having run
  // first.
  if (rest.find_first_of("/\\") != std::string_view::npos)
    return tl::unexpected(fmt::format(msg::kRelativePathInRest, target));
  std::string base = caller_dir;
  // The first dot means the caller's own directory, so counting starts at 1: ".m" climbs zero
  // levels, "..m" one and "...m" two. Surplus dots stop at the topmost directory instead of
  // failing.
  for (size_t i = 1; i < level; ++i) {
    auto parent = parent_path(base);
    if (!parent) break;
    base = std::move(*parent);
  }
  // The root is looked up from the caller's directory, not from `base`: after climbing out, a
  // search from `base` could find an outer package and miss the crossing. A caller outside any
  // package has no such limit.
  if (auto root = find_package_root(caller_dir); root && !path_starts_with(base, *root))
    return tl::unexpected(fmt::format(msg::kEscapesPackage, target, ir::utf8_lossy(*root)));

  std::optional<ResolvedModule> found;
  const std::string rel = dots_to_slashes(rest);
  // Only a single name can be a package. It is tried before the files, so a directory m with a
  // manifest wins over m.vlm beside it.
  if (rest.find('.') == std::string_view::npos) {
    std::string dir = join_path(base, rest);
    if (holds_manifest(dir)) found = ResolvedModule{std::move(dir), ModuleKind::Package};
  }
  if (!found) found = find_in_dir(base, rel, protocol, ext_suffix);
  if (!found) return tl::unexpected(fmt::format(msg::kRelativeNotFound, target, ir::utf8_lossy(base)));

  // A symbolic link may still lead elsewhere: what is loaded must lie below the directory the
  // dots named.
  auto canonical_base = canonical_path(base);
  // Both paths must resolve for the comparison to mean anything, so a failure on either side is
  // reported like a path outside the base.
  auto canonical_found = canonical_path(found->path);
  if (!canonical_base || !canonical_found || !path_starts_with(*canonical_found, *canonical_base))
    return tl::unexpected(fmt::format(msg::kRelativeOutsideBase, target, ir::utf8_lossy(base)));
  // The canonical forms serve the check alone; the caller receives the path as it was joined.
  return std::move(*found);
}

// Two passes over the same list: packages in all directories first, files second. With /a before
// /b, a package /b/m therefore wins over the file /a/m.vlm.
std::optional<ResolvedModule> resolve_module_path(std::string_view target, const std::optional<std::string>& caller_dir,
                                                  std::optional<std::string_view> protocol,
                                                  std::string_view ext_suffix,
                                                  const std::optional<std::string>& current_dir) {
  const std::string rel = dots_to_slashes(target);
  const std::vector<std::string> dirs = module_search_dirs(caller_dir, current_dir);
  if (target.find('.') == std::string_view::npos) {
    for (const std::string& dir : dirs) {
      std::string candidate = join_path(dir, target);
      if (holds_manifest(candidate)) return ResolvedModule{std::move(candidate), ModuleKind::Package};
    }
  }
  // Among files the directory order outranks the extension order: /a/m.py is returned before
  // /b/m.vlm is looked at.
  for (const std::string& dir : dirs)
    if (auto found = find_in_dir(dir, rel, protocol, ext_suffix)) return found;
  return std::nullopt;
}

}  // namespace velmor::loader
