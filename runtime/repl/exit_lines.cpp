/*
 * Holds the texts of the REPL's exit lines and picks one by taking the clock's sub-second
 * nanoseconds modulo a table's size. Both pickers take the clock as a function pointer, so a fixed
 * clock gives a predictable line. They differ in how rare lines come up: pick_exit_line lets the
 * number decide, while exit_message_for_reason uses them only for one reason.
 */
#include "runtime/repl/exit_lines.h"

#include <chrono>

namespace velmor::repl {

// The size is fixed by the declaration in the header, so adding or removing a line means changing
// both. With too few texts the remaining entries would be empty views, and an empty line could be
// picked.
const std::array<std::string_view, 41> kNormalExitLines = {
    "state resolved.",        "collapse complete.",      "reality committed.",      "no more universes.",
    "halt.",                  "done.",                   "execution finished.",     "session closed.",
    "context released.",      "evaluation complete.",    "final state reached.",    "steady state achieved.",
    "nothing left to compute.", "all branches resolved.", "timeline collapsed.",    "determinism restored.",
    "output committed.",      "vm halted.",              "runtime quiet.",          "dimensions collapsed.",
    "superposition cleared.", "result fixed.",           "fixed point reached.",    "evaluation converged.",
    "normal termination.",    "clean exit.",             "control returned.",       "stack unwound.",
    "heap stable.",           "worldline closed.",       "causality preserved.",    "entropy minimized.",
    "final form assumed.",    "state accepted.",         "resolution complete.",    "all paths exhausted.",
    "computation satisfied.", "no pending effects.",     "effects committed.",      "interpretation complete.",
    "program exhausted.",
};

const std::array<std::string_view, 39> kAbnormalExitLines = {
    "context destroyed.",   "vm is dead.",          "execution aborted.",   "aborted.",
    "forced termination.",  "runtime interrupted.", "signal received.",     "panic.",
    "inconsistent state.",  "evaluation aborted.",  "non-local exit.",      "control lost.",
    "stack corrupted.",     "worldline severed.",   "causality broken.",    "branch rejected.",
    "timeline aborted.",    "state discarded.",     "partial evaluation.",  "side effects lost.",
    "rollback.",            "rollback required.",   "rollback failed.",     "dirty exit.",
    "emergency stop.",      "halted by force.",     "user interruption.",   "constraint violated.",
    "invariant broken.",    "undefined behavior.",  "resolution failed.",   "non convergent.",
    "runtime instability.", "execution rejected.",  "state invalid.",       "context dropped.",
    "dimensions rejected.", "evaluation terminated.", "abort complete.",
};

const std::array<std::string_view, 10> kRareExitLines = {
    "this was an exit.",
    "evaluation evaluated itself.",
    "the repl has decided.",
    "no further interpretation available.",
    "this message is final.",
    "nothing follows.",
    "this statement terminates.",
    "the rest is silence.",
    "control returned to nowhere.",
    "the computation noticed you watching.",
};

std::optional<uint32_t> wall_clock_nanos() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count would leave a negative remainder, which the cast would turn into a huge
  // unsigned number.
  if (since_epoch < std::chrono::system_clock::duration::zero()) return std::nullopt;
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  // The remainder is at most 999,999,999 and so fits 32 bits. A time of 5.000000123 seconds after
  // the epoch gives 123.
  return static_cast<uint32_t>(nanos % 1'000'000'000);
}

// With n = 41, a normal exit takes 41 % 41 = 0, "state resolved.", and an abnormal one 41 % 39 =
// 2, "execution aborted.".
std::string_view pick_exit_line(bool abnormal, SubsecondClock clock) {
  const std::optional<uint32_t> read = clock();
  if (!read) return kRareExitLines[0];
  const uint32_t n = *read;
  if (n % 100 == 0) return kRareExitLines[(n / 100) % kRareExitLines.size()];
  if (abnormal) return kAbnormalExitLines[n % kAbnormalExitLines.size()];
  return kNormalExitLines[n % kNormalExitLines.size()];
}

// An unknown reason is no error and counts as normal. The match is exact, so "Abort" gets a normal
// line too. With n = 41, "varez" takes 41 % 10 = 1, "evaluation evaluated itself.".
std::string_view exit_message_for_reason(std::string_view reason, SubsecondClock clock) {
  const uint32_t n = clock().value_or(0);
  if (reason == "abort") return kAbnormalExitLines[n % kAbnormalExitLines.size()];
  if (reason == "varez") return kRareExitLines[n % kRareExitLines.size()];
  return kNormalExitLines[n % kNormalExitLines.size()];
}

}  // namespace velmor::repl
