// A cache home of a test suite's own: a fresh folder under /tmp that XDG_CACHE_HOME points at
// while the object lives, removed with everything in it (and the old value put back) at the end.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velmor::testing {

class TempCacheHome {
 public:
  explicit TempCacheHome(std::string name_template) : dir_(std::move(name_template)) {
    if (const char* old = getenv("XDG_CACHE_HOME")) previous_ = old;
    if (mkdtemp(dir_.data())) setenv("XDG_CACHE_HOME", dir_.c_str(), 1);
    else dir_.clear();
  }
  ~TempCacheHome() {
    if (dir_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
    if (previous_) setenv("XDG_CACHE_HOME", previous_->c_str(), 1);
    else unsetenv("XDG_CACHE_HOME");
  }
  TempCacheHome(const TempCacheHome&) = delete;
  TempCacheHome& operator=(const TempCacheHome&) = delete;

 private:
  std::string dir_;
  std::optional<std::string> previous_;
};

}  // namespace velmor::testing
