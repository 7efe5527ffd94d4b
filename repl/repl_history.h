// ReplHistory: the submitted inputs, oldest first, in memory and in the history file (one entry
// per line, line feeds inside an entry written as 0x1E). The file is read once at start and
// written once at a normal exit, through a temporary file renamed into place, with mode 0600
// (inputs may hold passwords and tokens). A file that exists but cannot be read as UTF-8 text is
// never replaced: that session keeps its history in memory only.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "repl/input_buffer.h"

namespace velmor::repl {

inline constexpr size_t kHistoryLimit = 1000;
inline constexpr unsigned kHistoryFileMode = 0600;

struct SearchState {
  std::string query;
  std::vector<size_t> matches;  // distances from the newest entry, newest first
  size_t current = 0;
  bool active = false;
};

struct ReplHistory {
  std::vector<std::string> entries;
  std::optional<std::filesystem::path> path;
  size_t limit = kHistoryLimit;
  bool may_save = true;  // false after a file that exists failed to load

  void load(const std::filesystem::path& file);
  tl::expected<void, std::string> save() const;
  void add(std::string_view text);

  // The entries of a file's text, before the limit is applied.
  static std::vector<std::string> parse(std::string_view text);
  std::string serialise() const;
};

void history_previous(const ReplHistory& history, InputBuffer& input);
void history_next(const ReplHistory& history, InputBuffer& input);
void search_again(const ReplHistory& history, SearchState& search, InputBuffer& input);
void show_match(const ReplHistory& history, const SearchState& search, InputBuffer& input);

}  // namespace velmor::repl
