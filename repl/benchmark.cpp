// /time: warm-up, one calibrating run, then N timed runs through the whole executor road.
#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "repl/printing.h"
#include "repl/repl_app.h"
#include "repl/submit.h"

namespace velmor::repl {

// Any failed run ends the benchmark with a message for its phase, and no results are printed.
// Without an executor it stops after the opening line.
void benchmark_expression(ReplApp& app, Terminal& terminal, std::string_view expression) {
  using Clock = std::chrono::steady_clock;
  (void)print_plain(terminal, fmt::format(msg::kBenchmarking, expression));
  auto error = [&](std::string_view text) { (void)print_error(app.error_color, terminal, text); };
  if (!app.executor) return;
  for (int i = 0; i < 10; ++i) {
    if (!app.executor->execute(expression)) return error(msg::kFailedWarmup);
  }
  const auto calibration_start = Clock::now();
  if (!app.executor->execute(expression)) return error(msg::kFailedCalibration);
  const auto d = Clock::now() - calibration_start;
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(d).count();
  const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  // Slower expressions get fewer runs, which bounds the total time: 350 microseconds gives 10000
  // runs, about 3.5 seconds, and 40 milliseconds gives 100 runs, about 4 seconds. From 100
  // milliseconds up it is 10 runs.
  const uint64_t n = micros < 1000 ? 10000 : millis < 10 ? 1000 : millis < 100 ? 100 : 10;
  const auto start = Clock::now();
  for (uint64_t i = 0; i < n; ++i) {
    if (!app.executor->execute(expression)) return error(msg::kFailedBenchmark);
  }
  const auto total = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start);
  // n is at least 10, so the division is defined; it drops fractions of a nanosecond.
  const auto average = std::chrono::nanoseconds(total.count() / static_cast<int64_t>(n));
  // Runs per second: an average of 2500 ns gives 400000. An average truncated to zero reports 0
  // instead of dividing by it.
  double throughput = average.count() > 0 ? 1e9 / static_cast<double>(average.count()) : 0.0;
  if (!std::isfinite(throughput)) throughput = 0.0;
  (void)print_plain(terminal, fmt::format(msg::kBenchmarkResults, n, format_duration(total), format_duration(average),
                                          throughput));
}

}  // namespace velmor::repl
