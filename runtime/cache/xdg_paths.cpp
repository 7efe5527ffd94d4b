/*
 * Creates missing directories from the top down, and judges a file by ownership and mode bits.
 */
#include "runtime/cache/xdg_paths.h"

#include <unistd.h>

#include <cerrno>

namespace velmor::cache {

bool make_private_directories(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) == 0) return true;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_private_directories(path.substr(0, slash))) return false;
  // EEXIST is success: another process may have made it since the stat.
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}

bool is_trusted_file(const struct stat& file, const struct stat& directory) {
  const uid_t me = geteuid();
  if (file.st_uid != me || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  // Mode 01777 does not count as open, thanks to its sticky bit; 0777 does.
  const bool open_directory = (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (directory.st_mode & S_ISVTX) == 0;
  return !open_directory && (directory.st_uid == me || directory.st_uid == 0);
}

}  // namespace velmor::cache
