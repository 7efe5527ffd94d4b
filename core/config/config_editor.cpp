/*
 * Sets or removes one key of a TOML configuration file by editing its lines, so that comments and
 * layout elsewhere survive. The parser supplies only positions and a final check: the edited text
 * is parsed again and must hold the intended value before it is accepted. set_config_value drives
 * the whole path, from choosing the section and file, through reading the current text and having
 * edit_config_text change it, to replace_file_atomically. Errors are returned as values, and the
 * existing file keeps its content until the closing rename.
 */
#include "core/config/config_editor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "core/config/config_file.h"
#include "core/config/config_messages.h"
#include "core/config/xdg_dirs.h"

namespace velmor::config {

namespace {

using Kind = ConfigError::Kind;

template <class... Args>
tl::unexpected<ConfigError> edit_error(Kind kind, fmt::format_string<Args...> format, Args&&... args) {
  return tl::unexpected(ConfigError{kind, fmt::format(format, std::forward<Args>(args)...)});
}

// --- lines ---

// The text as lines, each with its own line ending ("\n", "\r\n", or none for an unended last).
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // Concatenating the pieces gives back the exact input: "a\r\nb" becomes "a\r\n" and "b", and
  // empty text gives no lines. Line numbers from the parser therefore index this vector directly
  // once reduced by one.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    if (end == std::string::npos) {
      lines.push_back(text.substr(start));
      break;
    }
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += line;
  return out;
}

std::string_view ending_of(const std::string& line) {
  // "\r\n" has to be tested first, since such a line also ends with "\n". The views point at
  // literals, so they stay valid after the line is erased.
  if (line.ends_with("\r\n")) return "\r\n";
  if (line.ends_with("\n")) return "\n";
  return "";
}

std::string_view indentation_of(const std::string& line) {
  size_t n = 0;
  while (n < line.size() && (line[n] == ' ' || line[n] == '\t')) ++n;
  // This view points into `line`, so a caller that erases the line must copy it first.
  return std::string_view(line).substr(0, n);
}

// --- values ---

std::string quote_toml_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\f': out += "\\f"; break;
      case '\r': out += "\\r"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{:04X}", static_cast<unsigned>(static_cast<unsigned char>(c)));
        } else {
          out += c;
        }
    }
  }
  return out + "\"";
}

std::string render_value(const EditValue& value) {
  if (const bool* flag = std::get_if<bool>(&value)) return *flag ? "true" : "false";
  if (const int64_t* number = std::get_if<int64_t>(&value)) return std::to_string(*number);
  if (const std::string* text = std::get_if<std::string>(&value)) return quote_toml_string(*text);
  return std::string();
}

// --- where things are ---

// 0-based line of a source position (toml++ counts from 1).
size_t line_index(const toml::source_position& position) { return position.line > 0 ? position.line - 1 : 0; }

// The lines of every table header ([a], [a.b], [[a]]) of the document.
void collect_header_lines(const toml::table& table, std::vector<size_t>& out) {
  // Inline tables have no header line and are skipped with all they contain. Lines are collected
  // in the table's iteration order, which need not be file order, so the result is not sorted.
  for (const auto& [key, node] : table) {
    if (const toml::table* child = node.as_table()) {
      if (!child->is_inline()) {
        out.push_back(line_index(child->source().begin));
        collect_header_lines(*child, out);
      }
    } else if (const toml::array* array = node.as_array()) {
      if (array->is_array_of_tables()) {
        for (const toml::node& element : *array) {
          if (const toml::table* child = element.as_table(); child && !child->is_inline()) {
            out.push_back(line_index(child->source().begin));
            collect_header_lines(*child, out);
          }
        }
      }
    }
  }
}

bool is_section_header(const std::string& line, std::string_view section) {
  std::string_view rest = line;
  auto skip_blanks = [&] {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  };
  skip_blanks();
  if (!rest.starts_with("[") || rest.starts_with("[[")) return false;
  rest.remove_prefix(1);
  skip_blanks();
  bool named = false;
  // The name may be bare or in either kind of quotes, and a closing bracket must follow it. For
  // section repl, "[ repl ] # note" matches, but "[repl.x]" leaves ".x]" after the name and fails.
  for (const std::string& form :
       {std::string(section), "\"" + std::string(section) + "\"", "'" + std::string(section) + "'"}) {
    if (rest.starts_with(form)) {
      rest.remove_prefix(form.size());
      named = true;
      break;
    }
  }
  if (!named) return false;
  skip_blanks();
  if (!rest.starts_with("]")) return false;
  rest.remove_prefix(1);
  skip_blanks();
  return rest.empty() || rest.starts_with("#") || rest == "\n" || rest == "\r\n";
}

// Appends "[section]" (and the key line) after everything else.
void append_section(std::vector<std::string>& lines, std::string_view section, const std::string* key_line) {
  // An unended last line is closed first, or the header would run on from it. A blank line then
  // separates the new section: "a = 1" becomes "a = 1", an empty line, "[s]" and the key line.
  // With a null key_line only the header is written.
  if (!lines.empty()) {
    if (ending_of(lines.back()).empty()) lines.back() += "\n";
    const std::string& last = lines.back();
    if (last != "\n" && last != "\r\n") lines.push_back("\n");
  }
  lines.push_back(fmt::format("[{}]\n", section));
  if (key_line) lines.push_back(*key_line + "\n");
}

// The key of a table entry as the document wrote it (for its position).
const toml::key* find_key(const toml::table& table, std::string_view name) {
  for (const auto& [key, node] : table) {
    if (key.str() == name) return &key;
  }
  return nullptr;
}

// The document still says what the edit meant it to.
bool edit_took_effect(const toml::table& document, std::string_view section, std::string_view key,
                      const EditValue& value) {
  const toml::table* table = document.get_as<toml::table>(section);
  // The section must exist even after a removal, which is why removing a key from an absent
  // section still appends an empty header.
  if (!table) return false;
  const toml::node* node = table->get(key);
  if (std::holds_alternative<RemoveKey>(value)) return node == nullptr;
  if (!node) return false;
  // The type has to match as well as the value: an integer 1 does not pass for true.
  if (const bool* flag = std::get_if<bool>(&value)) return node->is_boolean() && node->as_boolean()->get() == *flag;
  if (const int64_t* number = std::get_if<int64_t>(&value)) {
    return node->is_integer() && node->as_integer()->get() == *number;
  }
  if (const std::string* text = std::get_if<std::string>(&value)) {
    return node->is_string() && node->as_string()->get() == *text;
  }
  return false;
}

int process_umask() {
  // The umask system call returns the mask only by setting a new one, which would briefly affect
  // files created by other threads. Reading /proc avoids that, and 022 is assumed when the line is
  // not found.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Six is the length of "Umask:". strtol skips the blanks after it and reads octal, so 0022
    // gives 18.
    if (line.starts_with("Umask:")) return static_cast<int>(std::strtol(line.c_str() + 6, nullptr, 8));
  }
  return 022;
}

// Follows a chain of symlinks to the file they name (at most 40 links, as the system does).
std::filesystem::path resolve_symlinks(std::filesystem::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat info;
    // A path that does not exist ends the walk too, so a dangling link resolves to the file it
    // names, which can then be created.
    if (::lstat(path.c_str(), &info) != 0 || !S_ISLNK(info.st_mode)) return path;
    std::error_code error;
    std::filesystem::path target = std::filesystem::read_symlink(path, error);
    if (error) return path;
    // A relative link counts from the directory of the link, not the working directory: /a/cfg
    // pointing to ../b/c gives /a/../b/c.
    path = target.is_absolute() ? target : path.parent_path() / target;
  }
  return path;
}

}  // namespace

// Picks the edit by how the section appears: absent, a plain value, an inline table, a table made
// only by its subtables, or one with its own header. Forms that cannot be edited by whole lines
// are refused. `key` is what gets written, while key_as_given and path serve messages.
tl::expected<std::string, ConfigError> edit_config_text(const std::string& text, std::string_view section,
                                                        std::string_view key, const EditValue& value,
                                                        std::string_view key_as_given, const std::string& path) {
  tl::expected<toml::table, std::string> parsed = parse_toml(text, path);
  if (!parsed) return edit_error(Kind::ValueError, msg::kEditorInvalidToml, parsed.error());
  const toml::table& document = *parsed;
  if (std::holds_alternative<UnsupportedValue>(value)) return edit_error(Kind::TypeError, msg::kUnsupportedValue, key_as_given);

  std::vector<std::string> lines = split_lines(text);
  const bool removing = std::holds_alternative<RemoveKey>(value);
  const std::string key_text = removing ? std::string() : fmt::format("{} = {}", key, render_value(value));
  auto cannot_edit = [&] { return edit_error(Kind::ValueError, msg::kCannotEditSection, key_as_given, section, path); };

  const toml::node* entry = document.get(section);
  const toml::table* table = entry ? entry->as_table() : nullptr;
  if (!entry) {
    append_section(lines, section, removing ? nullptr : &key_text);
  } else if (!table) {
    // A value in the section's place (repl = 5) gives way to a new table at the end.
    if (const toml::array* array = entry->as_array(); array && array->is_array_of_tables()) return cannot_edit();
    const toml::key* name = find_key(document, section);
    if (!name) return cannot_edit();
    const size_t first = line_index(name->source().begin), last = line_index(entry->source().end);
    if (last >= lines.size() || first > last) return cannot_edit();
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
    append_section(lines, section, removing ? nullptr : &key_text);
  } else if (table->is_inline()) {
    return cannot_edit();
  } else {
    const size_t header = line_index(table->source().begin);
    const bool own_header = header < lines.size() && is_section_header(lines[header], section);
    if (!own_header) {
      // Made only by headers such as [section.sub]: it may get a header of its own at the end.
      for (const auto& [k, node] : *table) {
        // A plain value without a header of its own comes from a dotted key such as repl.x = 1,
        // and TOML does not allow a [repl] header to reopen such a table.
        if (!node.is_table() && !node.is_array()) return cannot_edit();
      }
      append_section(lines, section, removing ? nullptr : &key_text);
    } else {
      std::vector<size_t> headers;
      collect_header_lines(document, headers);
      size_t region_end = lines.size();
      for (size_t line : headers) {
        if (line > header) region_end = std::min(region_end, line);
      }
      const toml::key* existing = find_key(*table, key);
      if (existing) {
        const size_t first = line_index(existing->source().begin);
        const size_t last = line_index(table->get(key)->source().end);
        // A key or value that reaches outside the section's own lines cannot be replaced without
        // touching something else.
        if (first <= header || last >= region_end || first > last) return cannot_edit();
        // Ending and indentation are taken before the erase and reused, so "  k = 1\r\n" becomes "
        // k = 2\r\n". A multi-line value collapses into one line, and a comment on the erased
        // lines goes with them.
        const std::string_view ending = ending_of(lines[last]);
        const std::string indent(indentation_of(lines[first]));
        lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(first), lines.begin() + static_cast<std::ptrdiff_t>(last) + 1);
        if (!removing) lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(first), indent + key_text + std::string(ending));
      } else if (!removing) {
        // After the section's last entry, or right under its header.
        size_t after = header;
        for (const auto& [k, node] : *table) {
          const size_t line = line_index(k.source().begin);
          if (line > header && line < region_end) after = std::max(after, line_index(node.source().end));
        }
        if (ending_of(lines[after]).empty()) lines[after] += "\n";
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(after) + 1, key_text + "\n");
      }
    }
  }

  std::string edited = join_lines(lines);
  tl::expected<toml::table, std::string> check = parse_toml(edited, path);
  // Catches what the line edits cannot foresee, such as a table defined twice. The caller then
  // gets an error instead of a damaged text.
  if (!check || !edit_took_effect(*check, section, key, value)) return cannot_edit();
  return edited;
}

// Writes a temporary file beside the target and renames it over the target, so a reader sees
// either the old content or the new. Links are resolved first, because renaming onto a link would
// replace the link itself.
tl::expected<void, std::string> replace_file_atomically(const std::string& given, const std::string& text,
                                                       std::optional<unsigned> wanted_mode) {
  const std::filesystem::path target = resolve_symlinks(given);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary shares the target's directory because rename cannot cross file systems.
  std::string temp = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  struct stat info;
  // mkstemp creates files readable by the owner alone, so the final mode is worked out separately:
  // the requested one, else the existing file's, else 0666 less the umask, which is 0644 for 022.
  const mode_t mode = wanted_mode                               ? static_cast<mode_t>(*wanted_mode)
                      : ::stat(target.c_str(), &info) == 0 ? (info.st_mode & 07777)
                                                           : (0666 & ~process_umask());

  const int fd = ::mkstemp(temp.data());
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  // The error arrives as an argument, read from errno before close and unlink can overwrite it.
  auto give_up = [&](int error) {
    ::close(fd);
    ::unlink(temp.c_str());
    return tl::unexpected(std::string(std::strerror(error)));
  };
  size_t written = 0;
  while (written < text.size()) {
    // write may accept only part of the data, so the loop continues from the count so far and
    // retries after a signal.
    const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      return give_up(errno);
    }
    written += static_cast<size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the new name on an
  // incomplete file.
  if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) return give_up(errno);
  // give_up is not used from this point on, since it would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(std::string(std::strerror(error)));
  }
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return tl::unexpected(std::string(std::strerror(error)));
  }
  // The rename itself is durable once the directory is synced; a failure here loses nothing.
  if (const int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

ConfigResult set_config_value(std::string_view key, const EditValue& value, const std::optional<std::string>& given) {
  std::string_view section, written_key;
  // The prefix forces the format section, and its 7 characters are not written to the file. A bare
  // name is tried as a configuration key first, so that meaning wins if a format key has the same
  // name.
  if (key.starts_with("format.")) {
    const std::string_view rest = key.substr(7);
    if (!intern_format_key(rest)) return edit_error(Kind::KeyError, msg::kUnknownFormatKey, rest);
    section = kFormatSection;
    written_key = rest;
  } else if (std::optional<size_t> index = intern_config_key(key)) {
    section = kConfigKeys[*index].section;
    written_key = key;
  } else if (intern_format_key(key)) {
    section = kFormatSection;
    written_key = key;
  } else {
    return edit_error(Kind::KeyError, msg::kUnknownKey, key);
  }

  std::string path;
  if (given) {
    path = *given;
  } else if (std::optional<std::filesystem::path> found = get_config_path()) {
    path = found->string();
  } else {
    return edit_error(Kind::RuntimeError, msg::kNoConfigFile);
  }
  // The system calls would stop at an embedded null and act on a different, shorter path.
  if (path.find('\0') != std::string::npos) return edit_error(Kind::OSError, msg::kWriteFailed, path, std::strerror(EINVAL));

  std::error_code ignored;
  if (const std::filesystem::path parent = std::filesystem::path(path).parent_path(); !parent.empty()) {
    // A failure may be ignored because creating the temporary file in the missing directory fails
    // later and reports it.
    std::filesystem::create_directories(parent, ignored);
  }

  const std::string target = resolve_symlinks(path).string();
  std::string text;
  struct stat info;
  // Only a file that does not exist counts as empty text. Any other stat failure goes on to the
  // read, so an unreachable file gives an error instead of being taken for empty and overwritten.
  if (::stat(target.c_str(), &info) == 0 || errno != ENOENT) {
    tl::expected<std::string, std::string> read = read_utf8_file(target);
    if (!read) return edit_error(Kind::OSError, msg::kCannotRead, path, read.error());
    text = std::move(*read);
  }
  tl::expected<std::string, ConfigError> edited = edit_config_text(text, section, written_key, value, key, path);
  if (!edited) return tl::unexpected(edited.error());
  tl::expected<void, std::string> done = replace_file_atomically(path, *edited);
  if (!done) return edit_error(Kind::OSError, msg::kWriteFailed, path, done.error());
  return {};
}

}  // namespace velmor::config
