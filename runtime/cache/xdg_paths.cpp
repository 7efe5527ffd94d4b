#include "runtime/cache/xdg_paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace velmor::cache {

namespace {

std::optional<std::string> home_directory() {
  const char* home = std::getenv("HOME");
  if (home && *home) return std::string(home);
  if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir && *entry->pw_dir)
    return std::string(entry->pw_dir);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> xdg_dir(const char* variable, std::initializer_list<const char*> fallback_parts) {
  const char* value = std::getenv(variable);
  if (value && *value) return std::string(value) + "/velmor";
  auto home = home_directory();
  if (!home) return std::nullopt;
  std::string path = *home;
  for (const char* part : fallback_parts) {
    if (!path.ends_with('/')) path += '/';
    path += part;
  }
  return path + "/velmor";
}

std::optional<std::string> config_path() {
  if (const char* value = std::getenv("VELMOR_CONFIG")) {
    const std::string text = value;
    if (text.find_first_not_of(" \t\n\r\f\v") != std::string::npos) return text;
  }
  auto dir = xdg_dir("XDG_CONFIG_HOME", {".config"});
  if (!dir) return std::nullopt;
  return *dir + "/velmor.toml";
}

bool make_private_directories(const std::string& path) {
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) == 0) return true;
  const size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !make_private_directories(path.substr(0, slash))) return false;
  if (mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return true;
  return false;
}

bool is_trusted_file(const struct stat& file, const struct stat& directory) {
  const uid_t me = geteuid();
  if (file.st_uid != me || (file.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  const bool open_directory = (directory.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (directory.st_mode & S_ISVTX) == 0;
  return !open_directory && (directory.st_uid == me || directory.st_uid == 0);
}

}  // namespace velmor::cache
