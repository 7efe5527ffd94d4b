// The exit lines: the choice by the clock's nanoseconds, and the reason lists of
// repl_exit_message.
#include <gtest/gtest.h>

#include "runtime/repl/exit_lines.h"

namespace velmor::repl {
namespace {

// Checks how an exit line follows from a clock reading and from a reason. Each test stores a
// reading in the shared g_nanos, and fixed_clock hands it to the function under test in place of
// the real clock. The value outlasts a test, so it must be set before the call that reads it.
std::optional<uint32_t> g_nanos;
std::optional<uint32_t> fixed_clock() { return g_nanos; }

TEST(PickExitLine, ByTheNanosecondsOfTheClock) {
  const struct {
    std::optional<uint32_t> nanos;
    bool abnormal;
    const char* line;
  } cases[] = {
      {123456700, false, "the rest is silence."}, {123456700, true, "the rest is silence."},
      {41, false, "state resolved."},             {41, true, "execution aborted."},
      {0, false, "this was an exit."},            {0, true, "this was an exit."},
      {std::nullopt, false, "this was an exit."}, {999999999, false, "computation satisfied."},
      {999999999, true, "emergency stop."},     {100, true, "evaluation evaluated itself."},
  };
  for (const auto& c : cases) {
    g_nanos = c.nanos;
    EXPECT_EQ(pick_exit_line(c.abnormal, fixed_clock), c.line) << c.nanos.value_or(0) << " " << c.abnormal;
  }
  // This call uses the default clock, whose reading can't be predicted, so the check is only that
  // some line comes back.
  EXPECT_FALSE(pick_exit_line(false).empty());
}

TEST(ExitMessageForReason, TheReasonPicksTheList) {
  g_nanos = 123456700;  // a multiple of 100: no rare line for "ok"
  // 123456700 % 41 is 1, and for "abort" below 123456700 % 39 is 16.
  EXPECT_EQ(exit_message_for_reason("ok", fixed_clock), kNormalExitLines[123456700 % 41]);
  EXPECT_EQ(exit_message_for_reason("OK", fixed_clock), kNormalExitLines[123456700 % 41]);
  EXPECT_EQ(exit_message_for_reason("", fixed_clock), kNormalExitLines[123456700 % 41]);
  EXPECT_EQ(exit_message_for_reason("abort", fixed_clock), kAbnormalExitLines[123456700 % 39]);
  EXPECT_EQ(exit_message_for_reason("varez", fixed_clock), kRareExitLines[0]);
  g_nanos = std::nullopt;
  // Without a reading, "abort" has a fallback of its own, not the "this was an exit." that
  // pick_exit_line gives.
  EXPECT_EQ(exit_message_for_reason("abort", fixed_clock), "context destroyed.");
  EXPECT_EQ(kNormalExitLines.back(), "program exhausted.");
  EXPECT_EQ(kAbnormalExitLines.back(), "abort complete.");
}

}  // namespace
}  // namespace velmor::repl
