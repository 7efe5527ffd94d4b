// The runtime's per-user directories after the XDG base-directory rules, each with a
// subdirectory "velmor", and the path of the configuration file. Everything here only reads the
// environment (and, for the home directory, the user database): no directory is created and
// no file is opened. Any layer may call these for its own directory (caches, the JIT's trace
// and code caches, the REPL history, the internal-error log).
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>

namespace velmor::config {

inline constexpr const char* kProductDirName = "velmor";
inline constexpr const char* kConfigFileName = "velmor.toml";

// The product directory of one XDG base: $VARIABLE/velmor when the variable holds an absolute
// path (its bytes used as they are: not trimmed, possibly not UTF-8; a relative one is ignored);
// otherwise the home directory joined with the fallback parts and "velmor"; nullopt without
// a home directory. The home directory is $HOME when set and not empty, else the user
// database's entry of the real user id.
std::optional<std::filesystem::path> xdg_dir(const char* variable, std::initializer_list<const char*> fallback_parts);

// The home directory as xdg_dir finds it; nullopt when there is none.
std::optional<std::filesystem::path> home_dir();

std::optional<std::filesystem::path> config_dir();  // XDG_CONFIG_HOME, ~/.config/velmor
std::optional<std::filesystem::path> data_dir();    // XDG_DATA_HOME, ~/.local/share/velmor
std::optional<std::filesystem::path> cache_dir();   // XDG_CACHE_HOME, ~/.cache/velmor
std::optional<std::filesystem::path> state_dir();   // XDG_STATE_HOME, ~/.local/state/velmor

// The configuration file: $VELMOR_CONFIG when it is set, valid UTF-8 and not blank after
// trimming (used untrimmed; it names the file itself), else config_dir()/velmor.toml.
std::optional<std::filesystem::path> get_config_path();

}  // namespace velmor::config
