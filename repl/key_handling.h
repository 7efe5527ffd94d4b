// Turns each key or paste event into an edit of the input, a cursor move, a history or search
// step, a completion step or a submission. Modes, tried in order: the configuration panel when
// it is open, reverse search when it is active, then normal editing.
#pragma once

#include <string_view>

#include "repl/key_decoder.h"
#include "repl/terminal.h"

namespace velmor::repl {

struct ReplApp;

TermResult handle_key(ReplApp& app, const KeyEvent& key, Terminal& terminal);
void handle_paste(ReplApp& app, std::string_view text);

}  // namespace velmor::repl
