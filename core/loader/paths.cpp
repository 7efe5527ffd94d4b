// Path texts and file-system questions for module loading.
#include "core/loader/paths.h"

#include "core/loader/loader_messages.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace velmor::loader {

namespace {

// Answers path questions for module loading and reads small settings files whole. The text
// functions work on bytes alone and never touch the disk, while the others ask the system and turn
// its errno into a value or a text. Reading is layered: read_regular_file returns a typed error,
// file_read_error_text words it, and read_file joins the two under the settings size limit.
std::string os_error(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

// Lengths of trailing slashes removed, keeping a lone root.
std::string_view trim_trailing_slashes(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

bool is_directory(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool is_regular_file(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

tl::expected<std::string, std::string> canonical_path_or_error(const std::string& path) {
  // The system call stops at the first NUL, so a name such as "a", NUL, "b" would otherwise be
  // resolved as "a".
  if (path.find('\0') != std::string::npos) return tl::unexpected(std::string("file name contained an unexpected NUL byte"));
  // Given a null buffer, realpath allocates the result with malloc, hence std::free as the
  // deleter. An empty path stands for the current directory, matching the "" that parent_path
  // returns for "m".
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.empty() ? "." : path.c_str(), nullptr), &std::free);
  if (!resolved) return tl::unexpected(os_error(errno));
  return std::string(resolved.get());
}

std::optional<std::string> canonical_path(const std::string& path) {
  auto resolved = canonical_path_or_error(path);
  if (!resolved) return std::nullopt;
  return std::move(*resolved);
}

std::string join_path(std::string_view dir, std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return std::string(rel);
  if (dir.empty()) return std::string(rel);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += rel;
  return out;
}

std::optional<std::string> parent_path(std::string_view path) {
  path = trim_trailing_slashes(path);
  if (path.empty() || path == "/") return std::nullopt;
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::string();
  // Repeated slashes also go: "a//b" is cut at the second slash to "a/", which the loop trims to
  // "a". For "/a" the cut leaves nothing, and the root is returned instead.
  std::string_view parent = path.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  if (parent.empty()) return std::string("/");
  return std::string(parent);
}

std::string_view last_component(std::string_view path) {
  path = trim_trailing_slashes(path);
  size_t slash = path.rfind('/');
  // The view points into the caller's text and lives no longer than it. "a/b/" gives "b"; the root
  // gives an empty view.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool path_starts_with(std::string_view path, std::string_view prefix) {
  prefix = trim_trailing_slashes(prefix);
  // The root needs its own case because it keeps its slash: for "/a" the general test below would
  // look at byte 1, find "a" instead of a slash and say no.
  if (prefix == "/") return !path.empty() && path.front() == '/';
  if (!path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

tl::expected<std::string, FileReadError> read_regular_file(const std::string& path, std::size_t max_bytes) {
  using Kind = FileReadError::Kind;
  // O_NONBLOCK lets the open of a FIFO without a writer return at once, and O_NOCTTY keeps a
  // terminal from becoming the controlling one; the kind of file is checked only after opening.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return tl::unexpected(FileReadError{Kind::System, errno});
  // Closes the descriptor on each return below. The error values copy errno before this destructor
  // runs, so close cannot change what is reported.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info;
  // Asks about the open descriptor, not the path, so the answer concerns the very file that is
  // read even if the path is replaced meanwhile.
  if (::fstat(fd, &info) != 0) return tl::unexpected(FileReadError{Kind::System, errno});
  // A directory can be opened read-only, so it is turned into the system's EISDIR here, giving a
  // more exact text than NotRegular.
  if (S_ISDIR(info.st_mode)) return tl::unexpected(FileReadError{Kind::System, EISDIR});
  if (!S_ISREG(info.st_mode)) return tl::unexpected(FileReadError{Kind::NotRegular});
  // The negative test comes first because the cast would turn such a size into a huge one.
  // Refusing here also bounds the reserve below by max_bytes.
  if (info.st_size < 0 || static_cast<uint64_t>(info.st_size) > max_bytes)
    return tl::unexpected(FileReadError{Kind::TooLarge});
  std::string out;
  out.reserve(static_cast<std::size_t>(info.st_size));
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return tl::unexpected(FileReadError{Kind::System, errno});
    }
    if (n == 0) break;
    // The file may grow after fstat, so the limit is checked again before each append. A file of
    // exactly max_bytes is accepted.
    if (out.size() + static_cast<std::size_t>(n) > max_bytes) return tl::unexpected(FileReadError{Kind::TooLarge});
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

std::string file_read_error_text(const FileReadError& error, bool with_code) {
  switch (error.kind) {
    case FileReadError::Kind::NotRegular: return std::string(msg::kNotRegularFile);
    case FileReadError::Kind::TooLarge: return std::string(msg::kFileTooLarge);
    case FileReadError::Kind::System: break;
  }
  // Only System errors get here, so the code is a real errno.
  return with_code ? os_error(error.error) : std::string(std::strerror(error.error));
}

tl::expected<std::string, std::string> read_file(const std::string& path) {
  auto read = read_regular_file(path, kMaxSettingsFileBytes);
  if (!read) return tl::unexpected(file_read_error_text(read.error(), true));
  return std::move(*read);
}

}  // namespace velmor::loader
