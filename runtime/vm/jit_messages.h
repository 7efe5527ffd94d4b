// The "[JIT]" lines the loop hooks write to standard error while the trace switch is on.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

// Holds the wording of the JIT's diagnostics as fmt-style templates, in two sorts. Strings that
// open with the "[JIT]" tag are whole lines and carry their own newline, so a writer adds none.
// The untagged ones near the end are fragments, meant to be set into a placeholder of a whole
// line. Placeholders are filled by position, so changing their order or number here means changing
// the arguments at the place of use too.
inline constexpr std::string_view kJitWhileStarted = "[JIT] Started tracing while loop at offset {}\n";
inline constexpr std::string_view kJitForRangeStarted = "[JIT] Starting trace at {} (bounds: {} - {})\n";
inline constexpr std::string_view kJitHotLoop = "[JIT] Hot loop detected at {}, will trace next iteration\n";
inline constexpr std::string_view kJitTraceRecorded = "[JIT] {} trace recorded: {} ops, {} iterations, int_only={}\n";
// The two extra spaces after the tag indent each operation beneath its trace's summary line.
inline constexpr std::string_view kJitTraceOp = "[JIT]   op[{}]: {}\n";
inline constexpr std::string_view kJitHasFallbacks = "[JIT] {} trace has fallbacks, not compilable\n";
inline constexpr std::string_view kJitCompiled = "[JIT] {} trace compiled\n";
inline constexpr std::string_view kJitNotCompilable = "[JIT] {} trace not compilable\n";
inline constexpr std::string_view kJitCompileFailed = "[JIT] {} compilation failed: {}\n";
inline constexpr std::string_view kJitFunctionHot = "[JIT] Function '{}' became hot (id: {})\n";
inline constexpr std::string_view kJitFunctionPending =
    "[JIT] Function became hot during recursion, pending trace for next top-level call\n";
inline constexpr std::string_view kJitFunctionStarted = "[JIT] Started tracing function '{}' (params: {}) [top-level]\n";
// The arrow is not ASCII: in UTF-8 it takes three bytes, so size() is larger than the number of
// characters shown.
inline constexpr std::string_view kJitFunctionStartedPending =
    "[JIT] Started tracing function '{}' (params: {}) [pending → top-level]\n";
inline constexpr std::string_view kJitFunctionAnotherPath = "[JIT] Tracing function '{}' again (path {})\n";
inline constexpr std::string_view kJitFunctionDeeper = "[JIT] Tracing function '{}' one call deeper (a known path)\n";
inline constexpr std::string_view kJitFunctionPathsDiffer = "[JIT] Function path not merged: {}\n";
inline constexpr std::string_view kJitFunctionNotCompilable = "[JIT] Function trace not compilable\n";
inline constexpr std::string_view kJitFunctionComplete = "[JIT] Function trace complete: {} ops, params: {}\n";
inline constexpr std::string_view kJitFunctionCompileFailed = "[JIT] Function compilation failed: {}\n";
inline constexpr std::string_view kJitFunctionCompiled = "[JIT] Function compiled successfully: {} (max_slot: {}, guards: {})\n";
inline constexpr std::string_view kJitFunctionGuardFailure =
    "[JIT] Guard failure in compiled function {}, falling back to interpreter\n";
// Zero-padded to 16 hex digits, the full width of a 64-bit word: 255 prints as 0x00000000000000ff.
// The argument has to be an unsigned integer, since a negative signed one would print with a minus
// sign.
inline constexpr std::string_view kJitFunctionResult = "[JIT] Compiled function {} returned 0x{:016x}\n";
inline constexpr std::string_view kJitExecutedWhile = "[JIT] Executed compiled trace for while loop at {}\n";
inline constexpr std::string_view kJitExecutedForRange = "[JIT] Executed compiled trace for loop at {} (guard_failed={})\n";
// With VELMOR_JIT_REPORT set: one line per trace that was not compiled, and why.
inline constexpr std::string_view kJitRejectedLoop = "[JIT] rejected {} loop at {}: {}\n";
inline constexpr std::string_view kJitRejectedFunction = "[JIT] rejected function '{}': {}\n";
// The two counts are read together: 40 steps in 20 entries means two steps per entry on average.
inline constexpr std::string_view kJitLoopAbandoned =
    "[JIT] rejected compiled loop at {}: it kept leaving early ({} steps in {} entries)\n";
inline constexpr std::string_view kJitWhileLoopAbandoned =
    "[JIT] rejected compiled while loop at {}: it kept leaving early ({} passes in {} entries)\n";
// A reason has no tag or newline because the enclosing line supplies both. One with a placeholder
// is formatted first, and its result then passed as an argument, as fmt does not expand braces
// inside arguments.
inline constexpr std::string_view kRejectFallback = "no trace operation for {}";
inline constexpr std::string_view kRejectNoIteration = "no complete iteration was recorded";
inline constexpr std::string_view kRejectDropped = "a function value or callable slot it relied on was reassigned";
inline constexpr std::string_view kRejectStoppedAt = "recording stopped at {} (an operand the trace cannot carry)";
inline constexpr std::string_view kRejectRefusedAt = "recording refused {}";
inline constexpr std::string_view kRejectInnerLoopsTooLong = "its inner loops ran more than {} passes in one recorded pass";
inline constexpr std::string_view kRejectLeftFrame = "the traced code returned before the loop closed";
inline constexpr std::string_view kRejectPathsDiffer = "its paths do not merge: {}";
inline constexpr std::string_view kJitNoCompilerMessage = "no code generator";
inline constexpr std::string_view kJitSideTraceAdded = "[JIT] Side trace added to {} loop at {} ({} passes)\n";
// Itself a reason that wraps another: around the next string it reads "a side trace (the pass
// recorded adds no branch); the loop grows no more".
inline constexpr std::string_view kRejectSideTrace = "a side trace ({}); the loop grows no more";
inline constexpr std::string_view kRejectSideTraceKnown = "the pass recorded adds no branch";
// The kind names leave out the word "loop", which templates such as kJitRejectedLoop already put
// after the placeholder.
inline constexpr std::string_view kLoopKindWhile = "while";
inline constexpr std::string_view kLoopKindForRange = "for-range";
inline constexpr std::string_view kLoopKindForRangeStep = "for-range-step";

}  // namespace velmor::vm::msg
