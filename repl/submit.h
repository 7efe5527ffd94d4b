// What Enter on a complete input does: the input is recorded in the history, echoed above the
// input, and either run as a slash command or executed with the program's standard output
// captured; then the output, the result or the error are printed and completion's name lists
// are refreshed. Also the /load and /time commands, which run through the same executor.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "repl/terminal.h"

namespace velmor::repl {

struct ReplApp;

TermResult submit(ReplApp& app, Terminal& terminal);
TermResult run_command(ReplApp& app, Terminal& terminal, std::string_view text);
void load_source_file(ReplApp& app, Terminal& terminal, std::string_view path);
void benchmark_expression(ReplApp& app, Terminal& terminal, std::string_view expression);

// The configuration command (config_command.cpp).
void run_config_command(ReplApp& app, Terminal& terminal, const std::vector<std::string_view>& words);

// "1.5s", "12.345678ms", "250µs", "80ns": the largest unit the value reaches, no trailing zeros.
std::string format_duration(std::chrono::nanoseconds duration);

// The text of /help.
std::string help_text();

// Runs `fn` with standard output going into a pipe that a reader thread drains; returns what
// was written, decoded with U+FFFD for bytes that are not UTF-8. Without a pipe or a duplicate
// of standard output, `fn` runs uncaptured and the result is empty.
template <typename Fn>
std::string capture_stdout(Fn&& fn);

class OutputCapture {
 public:
  OutputCapture();  // starts capturing when it can
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;
  // Flushes C and Python output, restores standard output and returns the text.
  std::string finish();

 private:
  struct State;
  State* state_;
};

template <typename Fn>
std::string capture_stdout(Fn&& fn) {
  OutputCapture capture;
  fn();
  return capture.finish();
}

}  // namespace velmor::repl
