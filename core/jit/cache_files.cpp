/*
 * Wraps POSIX file calls so that cached files are read whole and replaced in one step. Reads open
 * first and then check the descriptor itself, so the checks and the bytes concern the same file.
 * Writes fill a temporary neighbour and rename it over the target, and that temporary name doubles
 * as a lock between writers. No state is kept between calls; errors come back as false or nothing.
 */
#include "core/jit/cache_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace velmor::jit::cache_files {
namespace {

constexpr time_t kStaleTmpSeconds = 60;

bool cache_owned_and_private(const struct stat& st) {
  return st.st_uid == geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Closes the descriptor on every path out.
struct CacheFd {
  int fd = -1;
  ~CacheFd() {
    if (fd >= 0) ::close(fd);
  }
};

// A write may take fewer bytes than asked: if 4 of 10 are taken, p moves by 4 and the loop goes on
// with 6.
bool cache_write_all(int fd, std::span<const uint8_t> bytes) {
  const uint8_t* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool ensure_private_dir(const fs::path& dir) {
  if (dir.empty()) return false;
  fs::path built;
  for (const fs::path& part : dir) {
    built /= part;
    if (part == built.root_path() || part == built.root_directory()) continue;
    // EEXIST also comes back for a plain file of that name, so the stat below has the last word.
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st{};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool dir_is_private(const fs::path& dir) {
  struct stat st{};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && cache_owned_and_private(st);
}

std::optional<std::vector<uint8_t>> read_file(const fs::path& path, std::size_t max_bytes, bool require_owner) {
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO, which S_ISREG
  // then refuses.
  CacheFd f{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
  if (f.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (require_owner && !cache_owned_and_private(st)) return std::nullopt;
  if (st.st_size < 0 || static_cast<uint64_t>(st.st_size) > max_bytes) return std::nullopt;
  std::vector<uint8_t> bytes(static_cast<std::size_t>(st.st_size));
  std::size_t got = 0;
  while (got < bytes.size()) {
    const ssize_t n = ::read(f.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file shrank after fstat; the resize below drops the unread tail.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  return bytes;
}

bool write_file_atomic(const fs::path& path, std::span<const uint8_t> bytes) {
  fs::path tmp = path;
  tmp += ".tmp";
  CacheFd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (f.fd < 0) {
    struct stat st{};
    // errno must be tested before lstat can overwrite it. Even after removing a leftover this call
    // returns false, so only a later write can succeed.
    if (errno == EEXIST && ::lstat(tmp.c_str(), &st) == 0 && std::time(nullptr) - st.st_mtime > kStaleTmpSeconds)
      ::unlink(tmp.c_str());
    return false;
  }
  const bool ok = cache_write_all(f.fd, bytes);
  ::close(f.fd);
  // Keeps the destructor from closing the number again, which another thread may have been given
  // meanwhile.
  f.fd = -1;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

void remove_file(const fs::path& path) { ::unlink(path.c_str()); }

bool for_each_entry(const fs::path& dir,
                    const std::function<void(std::string_view name, const fs::path& path, bool regular)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return false;
  for (const fs::directory_iterator end; it != end;) {
    const fs::directory_entry& entry = *it;
    std::error_code kind_ec;
    // is_regular_file follows links, hence the separate link test.
    const bool regular = entry.is_regular_file(kind_ec) && !entry.is_symlink(kind_ec);
    const std::string name = entry.path().filename().string();
    visit(name, entry.path(), regular && !kind_ec);
    it.increment(ec);
    if (ec) break;  // an entry that cannot be read ends the listing here
  }
  return true;
}

}  // namespace velmor::jit::cache_files
