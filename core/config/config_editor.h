// The file editor behind set_config_value: changes one key of velmor.toml and keeps every other
// byte of the file as the user wrote it (comments, blank lines, key order, other sections).
// toml++ reads the document to find where each key and table is; the edit itself works on the
// file's lines, so nothing it does not touch is re-rendered. The result is checked by reading
// it back before it is written, and it is written through a temporary file in the same
// directory that is synced and renamed over the file (a symlinked file is resolved first), so
// the file is never half-written and never rewritten in place.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/config/config_state.h"

namespace velmor::config {

struct RemoveKey {};        // None: remove the key from its section
struct UnsupportedValue {};  // a value of a kind the file cannot take
using EditValue = std::variant<RemoveKey, bool, int64_t, std::string, UnsupportedValue>;

// `key` is a configuration key, a format key, or "format." and a format key. `path` absent:
// get_config_path(). Errors: KeyError for an unknown key, RuntimeError without a path,
// OSError when the file cannot be read or written, ValueError for a file that is not TOML (or
// whose section cannot be edited line by line), TypeError for an unsupported value. Nothing is
// written on any error.
ConfigResult set_config_value(std::string_view key, const EditValue& value, const std::optional<std::string>& path);

// The document text after the edit, without touching any file (the part the tests read).
tl::expected<std::string, ConfigError> edit_config_text(const std::string& text, std::string_view section,
                                                        std::string_view key, const EditValue& value,
                                                        std::string_view key_as_given, const std::string& path);

// Writes `text` to `path` through a synced temporary file renamed over it, after resolving a
// symlinked `path`; the error is the system's description.
// `mode`, when given, is the new file's permission bits whatever the old file had (the REPL
// history keeps 0600).
tl::expected<void, std::string> replace_file_atomically(const std::string& path, const std::string& text,
                                                       std::optional<unsigned> mode = std::nullopt);

}  // namespace velmor::config
