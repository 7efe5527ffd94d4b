// Every text the flow lints show: the messages of W310 to W313 and the internal errors of the
// analyses over a lint graph.
#pragma once

#include <string_view>

namespace velmor::lint_cfg::msg {

inline constexpr std::string_view kMayBeUninitialized = "'{}' may be uninitialized";
inline constexpr std::string_view kUnreachableCode = "unreachable code";
inline constexpr std::string_view kDeadStore = "dead store: '{}' is overwritten before being read";
inline constexpr std::string_view kRedundantElse =
    "redundant else: previous branch always exits; flatten this block to the enclosing scope";
inline constexpr std::string_view kRedundantElif = "redundant elif: previous branch always exits; this can be a top-level if";

// Internal errors: a graph the builder made never reaches them.
inline constexpr std::string_view kLivenessNoFixpoint = "liveness fixpoint did not converge after {} iterations ({} blocks)";
inline constexpr std::string_view kAssignedNoFixpoint = "fixpoint did not converge after {} iterations ({} blocks)";
inline constexpr std::string_view kWriteEventWithoutIndex = "write events carry an index";
inline constexpr std::string_view kDefIndexOutOfRange = "write event index {} outside the block's {} definitions";
inline constexpr std::string_view kBlockOutOfRange = "block index {} outside the graph ({} blocks)";

}  // namespace velmor::lint_cfg::msg
