/*
 * Works out per-user directories and the configuration file path from environment variables, with
 * the user database as last resort for the home directory. The four named directory functions
 * differ only in the variable and fallback parts they pass to xdg_dir, which calls home_dir when
 * the variable is unusable. Nothing is cached, so a changed environment shows in the next call.
 */
#include "core/config/xdg_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/config/text_rules.h"

namespace velmor::config {

std::optional<std::filesystem::path> home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggested size, hence the fixed starting size.
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // Doubles the buffer while the entry does not fit, up to 1 MiB: from 16384 bytes that is at most
  // six doublings.
  while (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == ERANGE && buffer.size() < (1u << 20)) {
    buffer.resize(buffer.size() * 2);
  }
  if (!found || !found->pw_dir || !*found->pw_dir) return std::nullopt;
  // pw_dir points into buffer, so it is copied into the path before the buffer goes away.
  return std::filesystem::path(found->pw_dir);
}

std::optional<std::filesystem::path> xdg_dir(const char* variable, std::initializer_list<const char*> fallback_parts) {
  // A relative value is not a base directory (it would follow the working directory): ignored.
  if (const char* value = std::getenv(variable); value && *value == '/') {
    return std::filesystem::path(value) / kProductDirName;
  }
  std::optional<std::filesystem::path> home = home_dir();
  if (!home) return std::nullopt;
  std::filesystem::path dir = *home;
  for (const char* part : fallback_parts) dir /= part;
  return dir / kProductDirName;
}

std::optional<std::filesystem::path> config_dir() { return xdg_dir("XDG_CONFIG_HOME", {".config"}); }
std::optional<std::filesystem::path> data_dir() { return xdg_dir("XDG_DATA_HOME", {".local", "share"}); }
std::optional<std::filesystem::path> cache_dir() { return xdg_dir("XDG_CACHE_HOME", {".cache"}); }
std::optional<std::filesystem::path> state_dir() { return xdg_dir("XDG_STATE_HOME", {".local", "state"}); }

std::optional<std::filesystem::path> get_config_path() {
  if (const char* value = std::getenv("VELMOR_CONFIG")) {
    const std::string_view text(value);
    // Validity is tested first because is_blank trims, and trimming requires valid UTF-8. A value
    // failing either test falls through to the default location.
    if (is_valid_utf8(text) && !is_blank(text)) return std::filesystem::path(text);
  }
  std::optional<std::filesystem::path> dir = config_dir();
  if (!dir) return std::nullopt;
  return *dir / kConfigFileName;
}

}  // namespace velmor::config
