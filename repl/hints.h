// The grey hint after the cursor: the remaining parameters of a builtin call, the rest of a
// keyword with the shape of its statement, or the rest of a builtin or user name.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor::repl {

struct ReplApp;

// The hint for a line with the cursor at its end, given the user's names in ascending order.
std::optional<std::string> hint_for_line(std::string_view line, const std::vector<std::string>& user_names);

// Sets or removes the hint of the current line (no hint while the popup is visible or the
// cursor is not at the end of a non-empty line).
void refresh_hint(ReplApp& app);

}  // namespace velmor::repl
