// Making the per-user directories this subsystem writes to (core/config/xdg_dirs.h finds
// them), and which files there this process may trust.
#pragma once

#include <sys/stat.h>

#include <string>

namespace velmor::cache {

// Creates the directory and its missing parents, each with mode 0700 before the umask. False
// with errno set on failure.
bool make_private_directories(const std::string& path);
// A file another account could have planted or changed: not owned by this process's user,
// writable by group or others, or in a directory others may write to without the sticky bit.
bool is_trusted_file(const struct stat& file, const struct stat& directory);

}  // namespace velmor::cache
