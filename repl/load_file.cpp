// /load: each non-blank, non-comment line of a file runs as one complete input, in the same
// context, with the terminal in its ordinary mode while it runs.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "core/config/text_rules.h"
#include "repl/printing.h"
#include "repl/repl_app.h"
#include "repl/submit.h"

namespace velmor::repl {

namespace {

// Runs a file of inputs through the shared executor. load_source_file() gets the whole text from
// read_text_file() before anything runs, so an unreadable file or one that is not UTF-8 executes
// nothing. It then takes the lines one at a time and prints each result, and the first failing
// line ends the load while the effects of the lines before it stay.
tl::expected<std::string, std::string> read_text_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return tl::unexpected(std::string(std::strerror(errno)));
  std::string text;
  char chunk[65536];
  while (true) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close() may change errno, so the read's error is saved first.
      const int error = errno;
      ::close(fd);
      return tl::unexpected(std::string(std::strerror(error)));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // Checked on the whole text, because a chunk's end may split a character.
  if (!config::is_valid_utf8(text)) return tl::unexpected(std::string(msg::kNotUtf8));
  return text;
}

}  // namespace

void load_source_file(ReplApp& app, Terminal& terminal, std::string_view path_text) {
  const std::string path(path_text);
  tl::expected<std::string, std::string> text = read_text_file(path);
  if (!text) {
    (void)print_error(app.error_color, terminal, fmt::format(msg::kFailedToRead, path, text.error()));
    return;
  }
  (void)print_plain(terminal, fmt::format(msg::kLoading, path));
  if (!app.executor) return;
  size_t number = 0;
  for (std::string_view line : split_lines(*text)) {
    // Skipped lines count too, so an error names the line's place in the file: after a comment and
    // a blank line, the next line is 3.
    ++number;
    const std::string_view trimmed = config::trim_white_space(line);
    if (trimmed.empty() || trimmed.starts_with('#')) continue;
    (void)disable_raw_mode();
    // Raw mode returns before the outcome is looked at, so errors and results print in the same
    // mode.
    ExecOutcome outcome = app.executor->execute(trimmed);
    (void)enable_raw_mode(STDIN_FILENO);
    if (!outcome) {
      (void)print_error(app.error_color, terminal, fmt::format(msg::kLineFailed, number, outcome.error()));
      return;
    }
    if (!outcome->text.empty()) (void)print_result(app, terminal, outcome->text, outcome->kind);
  }
  (void)print_plain(terminal, msg::kFileLoaded);
}

}  // namespace velmor::repl
