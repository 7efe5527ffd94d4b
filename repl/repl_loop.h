// run_repl's native body: set-up, the event loop (draw a frame, read one event, handle it),
// the exit sequence and its return code. Runs without the interpreter lock; the executor takes
// it for each piece of Python work.
#pragma once

#include <memory>
#include <string>

#include <tl/expected.hpp>

#include "repl/repl_executor.h"

namespace velmor::repl {

// 0 after a normal exit, 130 after an interrupted one, or the failure message.
tl::expected<int, std::string> run_repl_loop(std::unique_ptr<ReplExecutor> executor);

}  // namespace velmor::repl
