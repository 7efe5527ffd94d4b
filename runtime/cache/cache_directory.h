// Where the cache files live, and which files there this process may trust. The cache
// directory rule (XDG_CACHE_HOME, else ~/.cache, then "velmor") is written here in its
// smallest form until the configuration's own directory functions are merged.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

namespace velmor::cache {

// "$XDG_CACHE_HOME/velmor" or "{home}/.cache/velmor"; none without a home directory.
std::optional<std::string> default_cache_directory();
// Creates the directory and its missing parents, each with mode 0700 before the umask. False
// with errno set on failure.
bool make_private_directories(const std::string& path);
// A file another account could have planted or changed: not owned by this process's user,
// writable by group or others, or in a directory others may write to without the sticky bit.
bool is_trusted_file(const struct stat& file, const struct stat& directory);

}  // namespace velmor::cache
