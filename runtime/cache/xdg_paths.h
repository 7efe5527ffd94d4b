// The per-user directories this subsystem writes to, and which files there this process may
// trust. `xdg_dir` and `config_path` are the smallest forms of the configuration's own
// directory rules (XDG variable, else the home directory's fallback, then "velmor"), kept here
// until those are merged.
#pragma once

#include <sys/stat.h>

#include <initializer_list>
#include <optional>
#include <string>

namespace velmor::cache {

// "$VARIABLE/velmor" when the variable is set and not empty, else "{home}/{parts...}/velmor";
// none without a home directory.
std::optional<std::string> xdg_dir(const char* variable, std::initializer_list<const char*> fallback_parts);
// VELMOR_CONFIG when set and not blank, else the configuration directory's "velmor.toml".
std::optional<std::string> config_path();
// Creates the directory and its missing parents, each with mode 0700 before the umask. False
// with errno set on failure.
bool make_private_directories(const std::string& path);
// A file another account could have planted or changed: not owned by this process's user,
// writable by group or others, or in a directory others may write to without the sticky bit.
bool is_trusted_file(const struct stat& file, const struct stat& directory);

}  // namespace velmor::cache
