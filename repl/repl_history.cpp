// History file format, the add rule, browsing and reverse search.
#include "repl/repl_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "core/config/config_editor.h"
#include "core/config/text_rules.h"
#include "core/semantic/unicode_lower.h"

namespace velmor::repl {

namespace {

// Keeps submitted inputs as a list, moves that list to and from a file, and lets an input buffer
// walk or search it. Loading reads the whole file, checks that it is UTF-8 and splits it into
// entries; saving joins them again with the reverse swap of line feeds and 0x1E. The list runs
// oldest first, but browsing and search count distances from the newest entry, so a lookup is size
// - 1 - distance. A failed load clears may_save, and saving then leaves the file alone.
constexpr char kRecordSeparator = '\x1e';

// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // A signal may interrupt the read before any byte arrives; giving up here would turn saving
      // off for the whole session.
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

std::vector<std::string> ReplHistory::parse(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    const size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // The carriage return goes only when a line feed ended the line: "a\r\n" gives "a", while a
    // last "a\r" keeps it.
    if (next <= text.size() && end < text.size() && line.ends_with('\r')) line.remove_suffix(1);
    start = next;
    // Skipping empty lines also makes the lone line feed written for an empty history load as no
    // entries.
    if (line.empty() || line.starts_with("#V2")) continue;
    std::string entry(line);
    for (char& c : entry) {
      if (c == kRecordSeparator) c = '\n';
    }
    out.push_back(std::move(entry));
  }
  return out;
}

void ReplHistory::load(const std::filesystem::path& file) {
  path = file;
  entries.clear();
  const std::string& name = file.native();
  // The C calls below would stop at an embedded NUL and act on a shorter path.
  if (name.find('\0') != std::string::npos) {
    may_save = false;
    return;
  }
  struct stat info;
  if (::stat(name.c_str(), &info) != 0) return;  // no file yet: it is made at exit
  std::optional<std::string> text = read_whole(file);
  if (!text || !config::is_valid_utf8(*text)) {
    may_save = false;
    return;
  }
  entries = parse(*text);
  if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
}

std::string ReplHistory::serialise() const {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out += '\n';
    // Entries "a\nb" and "c" become a, 0x1E, b, line feed, c, line feed.
    for (char c : entries[i]) out += c == '\n' ? kRecordSeparator : c;
  }
  out += '\n';
  return out;
}

tl::expected<void, std::string> ReplHistory::save() const {
  if (!path || !may_save) return {};
  if (path->has_parent_path()) {
    std::error_code error;
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) return tl::unexpected(error.message());
  }
  return config::replace_file_atomically(path->string(), serialise(), kHistoryFileMode);
}

void ReplHistory::add(std::string_view text) {
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    // A separator left in the text would come back from the file as a line feed.
    if (c != kRecordSeparator) cleaned += c;
  }
  const std::string_view trimmed = config::trim_white_space(cleaned);
  if (trimmed.empty()) return;
  if (!entries.empty() && entries.back() == trimmed) return;
  entries.emplace_back(trimmed);
  if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - static_cast<std::ptrdiff_t>(limit));
}

void history_previous(const ReplHistory& history, InputBuffer& input) {
  if (history.entries.empty()) return;
  // Only the first step back stores the unfinished input; storing it again later would overwrite
  // it with a history entry.
  if (!input.history_index) {
    input.saved_input = input.lines;
    input.history_index = 0;
  } else if (*input.history_index + 1 < history.entries.size()) {
    ++*input.history_index;
  } else {
    return;
  }
  input.load_text(history.entries[history.entries.size() - 1 - *input.history_index]);
}

void history_next(const ReplHistory& history, InputBuffer& input) {
  if (!input.history_index) return;
  // The index is lowered before the lookup, so it may equal the size: with three entries, 3
  // becomes 2 and shows entry 0.
  if (*input.history_index > 0 && *input.history_index <= history.entries.size()) {
    --*input.history_index;
    input.load_text(history.entries[history.entries.size() - 1 - *input.history_index]);
    return;
  }
  input.history_index.reset();
  // There must be at least one line, because back() is called on the result just below.
  input.lines = input.saved_input.empty() ? std::vector<std::string>{std::string()} : input.saved_input;
  input.cursor_row = input.lines.size() - 1;
  input.cursor_col = input.lines.back().size();
}

void search_again(const ReplHistory& history, SearchState& search, InputBuffer& input) {
  search.matches.clear();
  search.current = 0;
  if (!search.query.empty()) {
    const std::string query = semantic::unicode_lower(search.query);
    const size_t n = history.entries.size();
    for (size_t distance = 0; distance < n; ++distance) {
      if (semantic::unicode_lower(history.entries[n - 1 - distance]).find(query) != std::string::npos)
        search.matches.push_back(distance);
    }
  }
  show_match(history, search, input);
}

void show_match(const ReplHistory& history, const SearchState& search, InputBuffer& input) {
  // This also covers an empty match list, so a query that is empty or finds nothing clears the
  // input.
  if (search.current >= search.matches.size()) {
    input.clear();
    return;
  }
  input.load_text(history.entries[history.entries.size() - 1 - search.matches[search.current]]);
}

}  // namespace velmor::repl
