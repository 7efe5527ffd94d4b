// The /config command: its subcommands (show, get, set, path) as texts, opening the
// configuration panel inside the REPL, and applying the panel's changes to the session
// settings or the configuration file.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repl/config_editor_model.h"
#include "repl/terminal.h"

namespace velmor::repl {

struct ReplApp;

// What a subcommand prints: plain rows, or rows that print_error marks as errors.
struct ConfigCommandOutput {
  std::string text;
  bool error = false;
  bool operator==(const ConfigCommandOutput&) const = default;
};

// The output of "/config" followed by `words`; nothing for "/config" alone (the panel).
// Takes the interpreter lock around its Python calls.
std::optional<ConfigCommandOutput> config_subcommand(const std::vector<std::string_view>& words);

// Fills the panel from the configuration and the session; the error text when that fails.
tl::expected<void, std::string> open_config_panel(ReplApp& app);

void run_config_command(ReplApp& app, Terminal& terminal, const std::vector<std::string_view>& words);
void apply_repl_change(ReplApp& app, const EditorChange& change);

}  // namespace velmor::repl
