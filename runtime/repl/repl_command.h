// The split of a REPL slash command into its lower-cased name and its argument text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmor::repl {

struct ReplCommand {
  std::string name;
  std::optional<std::string> args;
};

// Nothing for a text that does not start with "/" or has no name after it.
std::optional<ReplCommand> parse_repl_command(std::string_view text);

}  // namespace velmor::repl
