// The one-line farewells of the REPL: three fixed tables (normal, abnormal, rare) and the choice
// among them by the nanoseconds of the wall clock. The REPL's own exit line and the module
// function repl_exit_message read the same tables. No allocation and no state: the lines are
// static texts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmor::repl {

extern const std::array<std::string_view, 41> kNormalExitLines;
extern const std::array<std::string_view, 39> kAbnormalExitLines;
extern const std::array<std::string_view, 10> kRareExitLines;

// The sub-second part of the wall clock in nanoseconds (0 to 999,999,999), or nothing when the
// clock reads before the Unix epoch.
using SubsecondClock = std::optional<uint32_t> (*)();
std::optional<uint32_t> wall_clock_nanos();

// The REPL's exit line: a rare line when the nanoseconds are a multiple of 100, otherwise an
// abnormal or a normal one; rare line 0 when the clock reads before the epoch.
std::string_view pick_exit_line(bool abnormal, SubsecondClock clock = wall_clock_nanos);

// The line of repl_exit_message: "abort" picks the abnormal lines, "varez" the rare ones, any
// other reason the normal ones; the nanoseconds (0 before the epoch) index the list.
std::string_view exit_message_for_reason(std::string_view reason, SubsecondClock clock = wall_clock_nanos);

}  // namespace velmor::repl
