// The "[JIT]" lines the loop hooks write to standard error while the trace switch is on.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

inline constexpr std::string_view kJitWhileStarted = "[JIT] Started tracing while loop at offset {}\n";
inline constexpr std::string_view kJitForRangeStarted = "[JIT] Starting trace at {} (bounds: {} - {})\n";
inline constexpr std::string_view kJitHotLoop = "[JIT] Hot loop detected at {}, will trace next iteration\n";
inline constexpr std::string_view kJitTraceRecorded = "[JIT] {} trace recorded: {} ops, {} iterations, int_only={}\n";
inline constexpr std::string_view kJitTraceOp = "[JIT]   op[{}]: {}\n";
inline constexpr std::string_view kJitHasFallbacks = "[JIT] {} trace has fallbacks, not compilable\n";
inline constexpr std::string_view kJitCompiled = "[JIT] {} trace compiled\n";
inline constexpr std::string_view kJitNotCompilable = "[JIT] {} trace not compilable\n";
inline constexpr std::string_view kJitCompileFailed = "[JIT] {} compilation failed: {}\n";
inline constexpr std::string_view kLoopKindWhile = "while";
inline constexpr std::string_view kLoopKindForRange = "for-range";
inline constexpr std::string_view kLoopKindForRangeStep = "for-range-step";

}  // namespace velmor::vm::msg
