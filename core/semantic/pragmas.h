// What the semantic stage does with pragma statements and opcodes: the validation walk that
// refuses opcodes a program may not bring in and pragmas with an unknown directive or a value of
// the wrong kind (pragma errors carry the "@pragma:{offset} " prefix), and scan_nd_pragmas, which
// reads a program's top-level ND settings. Applying pragmas at run time is not done here.
#pragma once

#include <array>
#include <bitset>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <tl/expected.hpp>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"

namespace velmor::semantic {

// In the order of the "Known:" list of the unknown-directive message.
inline constexpr std::array<std::string_view, 12> kKnownPragmaDirectives = {
    "optimize", "warning", "inline", "pure", "cache", "debug",
    "tco", "jit", "nd_mode", "nd_workers", "nd_memoize", "nd_batch_size"};
inline constexpr std::array<std::string_view, 3> kNdModes = {"sequential", "thread", "process"};
inline constexpr std::int64_t kMaxOptimizeLevel = 3;

using ValidationResult = tl::expected<void, std::string>;

// Walks the tree parent first and stops at the first fault: an Op whose opcode is not in the
// analyzer's accepted_opcodes ("Unknown opcode: {}"), or a faulty pragma.
ValidationResult validate_program(const SemanticAnalyzer& analyzer, const ir::IR& program);

// The opcodes of an analyzer's accepted_opcodes, as a set to test an Op against.
using OpcodeSet = std::bitset<256>;
OpcodeSet accepted_opcode_set(const SemanticAnalyzer& analyzer);

// The validation of one Op without its children: its opcode must be in `accepted`, and a Pragma
// must pass validate_pragma. Every validating walk asks it at each Op, parent first.
ValidationResult validate_op(const OpcodeSet& accepted, const ir::OpNode& op);

// Whether validate_op can find anything at all in the Op: the test a walk makes at every Op,
// cheaper than the result validate_op builds.
inline bool op_may_fail_validation(const OpcodeSet& accepted, const ir::OpNode& op) {
  return !accepted.test(static_cast<std::size_t>(op.opcode)) || op.opcode == ir::IROpCode::Pragma;
}

// Checks the arguments of one Pragma op; a fault is "@pragma:{start_byte} {message}".
ValidationResult validate_pragma(std::span<const ir::IR> args, std::uint64_t start_byte);

// The ND mode (lower-case, one of kNdModes) and worker count set by the program's top-level
// pragmas; a later pragma replaces an earlier one, faulty ones are skipped. Never fails.
std::pair<std::optional<std::string>, std::optional<std::uint64_t>> scan_nd_pragmas(const ir::IR& program);

// Every setting of a run that the program's top-level pragmas make, by the same rules.
struct RunPragmas {
  std::optional<std::string> nd_mode;  // lower-case, one of kNdModes
  std::optional<std::uint64_t> nd_workers;
  std::optional<bool> nd_memoize;
  std::optional<bool> jit;  // "all" counts as on
  bool any() const { return nd_mode || nd_workers || nd_memoize || jit; }
};
RunPragmas scan_run_pragmas(const ir::IR& program);

}  // namespace velmor::semantic
