/*
 * Splits a slash command at its first white space, so that "/Load  a b " becomes the name "load"
 * and the arguments "a b".
 */
#include "runtime/repl/repl_command.h"

#include "core/config/text_rules.h"
#include "core/semantic/unicode_lower.h"

namespace velmor::repl {

std::optional<ReplCommand> parse_repl_command(std::string_view text) {
  // The slash must be the very first character; leading white space makes the text no command.
  if (text.empty() || text.front() != '/') return std::nullopt;
  const std::string_view rest = config::trim_white_space(text.substr(1));
  size_t at = 0;
  size_t separator_length = 0;
  while (at < rest.size()) {
    size_t length;
    // White space is tested per code point, so a separator may be several bytes long and its
    // length is kept for the cut below.
    if (config::is_white_space(config::decode_at(rest, at, &length))) {
      separator_length = length;
      break;
    }
    at += length;
  }
  const std::string_view head = rest.substr(0, at);
  if (head.empty()) return std::nullopt;
  ReplCommand command{semantic::unicode_lower(head), std::nullopt};
  if (separator_length != 0) {
    const std::string_view args = config::trim_white_space(rest.substr(at + separator_length));
    if (!args.empty()) command.args = std::string(args);
  }
  return command;
}

}  // namespace velmor::repl
