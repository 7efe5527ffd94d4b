// Path texts with POSIX rules, and the few file-system questions module loading asks. Paths are
// byte strings; nothing here decodes them. The directory and regular-file tests follow
// symbolic links; a path that cannot be examined is neither.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace velmor::loader {

bool is_directory(const std::string& path);
bool is_regular_file(const std::string& path);
// realpath(3): links, "." and ".." resolved; nothing when the path cannot be resolved.
std::optional<std::string> canonical_path(const std::string& path);
// The system's error text when it cannot be resolved ("{} (os error {})").
tl::expected<std::string, std::string> canonical_path_or_error(const std::string& path);

// `dir` + "/" + `rel` (no slash added after a trailing one; an absolute `rel` replaces `dir`;
// an empty `dir` leaves `rel` alone).
std::string join_path(std::string_view dir, std::string_view rel);
// The path without its last component: "a/.." gives "a", "m" gives "" (the current
// directory); the root alone and "" have no parent.
std::optional<std::string> parent_path(std::string_view path);
// The last component, without trailing slashes.
std::string_view last_component(std::string_view path);
// Whole components of `path` start with those of `prefix` ("/a/bc" is not inside "/a/b").
bool path_starts_with(std::string_view path, std::string_view prefix);

// Settings files (configuration, policy files, package manifests) are read only when they are
// regular files of at most this size: a FIFO would block the reader and a device could feed it
// without end.
inline constexpr std::size_t kMaxSettingsFileBytes = std::size_t{16} << 20;

struct FileReadError {
  enum class Kind { System, NotRegular, TooLarge } kind;
  int error = 0;  // errno, for System
};

// The whole content of the regular file at `path` (links followed) of at most `max_bytes`.
// The file is opened without blocking, so a FIFO or device is refused rather than waited on.
tl::expected<std::string, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes);
// "not a regular file", "larger than 16 MiB", or the system's text, with " (os error N)" when
// `with_code`.
std::string file_read_error_text(const FileReadError& error, bool with_code);

// The whole settings file as bytes, or the error description ("{} (os error {})" for the
// system's errors).
tl::expected<std::string, std::string> read_file(const std::string& path);

}  // namespace velmor::loader
