// Texts of the trace compiler (analysis, lowering and driver), shown after "[JIT] " in trace
// mode when a trace is not compiled.
#pragma once

#include <string_view>

namespace velmor::jit::msg {

inline constexpr std::string_view kNoOperations = "Trace has no operations";
inline constexpr std::string_view kUnderflowAnalysis = "Stack underflow during analysis";
inline constexpr std::string_view kUnderflowDupAnalysis = "Stack underflow on DupTop during analysis";
inline constexpr std::string_view kUnderflowBinaryAnalysis = "Stack underflow during binary op analysis";
inline constexpr std::string_view kUnderflowUnaryAnalysis = "Stack underflow during unary builtin analysis";
inline constexpr std::string_view kUnderflowMinMaxAnalysis = "Stack underflow during MinInt/MaxInt analysis";
inline constexpr std::string_view kUnderflowCallSelfAnalysis = "Stack underflow during CallSelf analysis";
inline constexpr std::string_view kUnderflowTailCallAnalysis = "Stack underflow during TailCallSelf analysis";
inline constexpr std::string_view kUnderflowCallPureAnalysis = "Stack underflow during CallPure analysis";
inline constexpr std::string_view kUnderflowBuiltinAnalysis = "Stack underflow during CallBuiltinPure analysis";
inline constexpr std::string_view kUnderflowBranchAnalysis = "Stack underflow during conditional branch analysis";
inline constexpr std::string_view kUnderflowGuardAnalysis = "Stack underflow during guard analysis";
// The first tier returns this too, as soon as its lowering meets a Fallback operation, and the
// code written so far is dropped.
inline constexpr std::string_view kHasFallback = "Trace contains fallback operations";
inline constexpr std::string_view kHeightJumpTarget = "Stack height mismatch at jump target";
inline constexpr std::string_view kHeightBlockEntry = "Stack height mismatch at block entry";
// LoopBack and Continue in the first tier need an empty operand stack, because a pass starts from
// the slots alone and nothing would carry an operand over to the next one.
inline constexpr std::string_view kHeightLoopHeader = "Stack height mismatch at loop header";
inline constexpr std::string_view kHeightExit = "Stack height mismatch at exit";
// The first tier passes this text to branch_args for a block that runs on into the next one: the
// operands left at its end must number exactly the height the analysis recorded for that next
// block.
inline constexpr std::string_view kHeightFallthrough = "Stack height mismatch at fallthrough";
inline constexpr std::string_view kDeclareExternal = "Failed to declare external function: {}";
// Filled with the slot number of a load or store that the analysis gave no position in
// `slot_index`; without a position there is neither a home register nor a frame word to use.
inline constexpr std::string_view kUnknownSlot = "Unknown local slot: {}";
inline constexpr std::string_view kStoredOtherType = "slot {} declared {} but stored {} -- trace not compiled";
inline constexpr std::string_view kDivInt = "DivInt must not be JIT-compiled (true division is float; /0 must raise)";
inline constexpr std::string_view kDivFloat = "DivFloat must not be JIT-compiled (zero-division semantics)";
inline constexpr std::string_view kCallPureLeft = "CallPure not inlined before codegen";
inline constexpr std::string_view kCallSelfInLoop = "CallSelf in non-function trace (loop traces don't support recursion)";
inline constexpr std::string_view kDeclareBuiltin = "Failed to declare velmor_call_builtin: {}";
// Refusals that keep a compiled trace from giving another result than the interpreter.
inline constexpr std::string_view kNoItemReads = "item reads are not compiled without the runtime's item read";
inline constexpr std::string_view kNoFieldReads = "field reads are not compiled without the runtime's field read";
// The builtin's number comes first, then its argument count. The first tier takes builtin 0 with 1
// argument, as a conversion to float, and refuses other pairs with this text.
inline constexpr std::string_view kUnknownBuiltin = "builtin {} with {} arguments is not compiled";
inline constexpr std::string_view kFloatParameter = "parameter slot {} holds a float -- trace not compiled";
inline constexpr std::string_view kNotAnInteger = "a value {} may be a bool -- trace not compiled";
inline constexpr std::string_view kWordMisused = "an object used other than by an item or field read -- trace not compiled";
inline constexpr std::string_view kWordInFunction = "an item or field read in a function trace -- trace not compiled";
inline constexpr std::string_view kWordSlotAlsoNumber = "slot {} read both as an object and as a number -- trace not compiled";
// Every block in the first tier begins by taking its incoming operands as integers in frame words,
// so a float handed over would have its bits read as an integer.
inline constexpr std::string_view kFloatAtBoundary = "a float on the operand stack at a block boundary -- trace not compiled";
inline constexpr std::string_view kFloatModulo = "ModInt of a float -- trace not compiled";
// The placeholder takes an operation's name or a phrase, such as "NotInt" or "a bitwise
// operation".
inline constexpr std::string_view kFloatOperand = "{} of a float -- trace not compiled";
inline constexpr std::string_view kNotAFloatOperand = "{} of an operand that is not a float -- trace not compiled";
inline constexpr std::string_view kFloatArgument = "a float passed to a recursive call -- trace not compiled";
inline constexpr std::string_view kNoResult = "function trace leaves without a value -- trace not compiled";
inline constexpr std::string_view kMixedResults = "function trace returns values of different kinds -- trace not compiled";
inline constexpr std::string_view kNoBaseCase = "function trace cannot return without calling itself -- trace not compiled";
inline constexpr std::string_view kScopeStore = "trace stores the scope name of slot {} -- trace not compiled";
// Driver.
inline constexpr std::string_view kNotCompilable = "Trace is not compilable";
inline constexpr std::string_view kMissingFuncId = "Function trace missing func_id";
inline constexpr std::string_view kIsaBuilder = "Failed to create ISA builder: {}";
inline constexpr std::string_view kBuildIsa = "Failed to build ISA: {}";
inline constexpr std::string_view kDeclareFunction = "Failed to declare function: {}";
inline constexpr std::string_view kCompileFunction = "Failed to compile function: {}";
inline constexpr std::string_view kNoCompiledCode = "No compiled code after compile_with_cache";
inline constexpr std::string_view kDefineFunction = "Failed to define function: {}";
inline constexpr std::string_view kFinalize = "Failed to finalize: {}";
inline constexpr std::string_view kNoBackend = "native code generator not available: {}";
// The loader's checks of the generator's record, and failures that cross it.
inline constexpr std::string_view kBackendNoRecord = "{}: {} returned no record";
inline constexpr std::string_view kBackendBadMagic = "{}: not a code generator of this runtime (magic {:#x}, expected {:#x})";
// Five arguments in order: path, found version, found size, expected version, expected size. A
// record of the right version but another size is refused as well, so the two version numbers in
// the text can be equal.
inline constexpr std::string_view kBackendBadVersion =
    "{}: code generator interface version {} ({}-byte record), expected version {} ({}-byte record)";
// Tested last, once magic, version and size have matched. A null `tag` gives this text too,
// although it is a string and not a function.
inline constexpr std::string_view kBackendIncomplete = "{}: the code generator's record lacks a function";
// Used when the generator left its message buffer empty. The status shown may be the one for
// success, since a call that succeeds but returns a null handle or null code also counts as
// failed.
inline constexpr std::string_view kBackendStatus = "code generator failed with status {}";
inline constexpr std::string_view kBadBackendRequest = "malformed request to the code generator";
inline constexpr std::string_view kUnreadableTrace = "code generator cannot read the trace: {}";
inline constexpr std::string_view kTraceTrailingBytes = "{} bytes after the trace";
inline constexpr std::string_view kBackendException = "code generator error: {}";
// Why the first tier leaves a trace to the code generator (never shown: the generator then
// compiles it and reports as it does).
inline constexpr std::string_view kFirstTierOp = "the first tier does not take {}";
// Also the answer when wide integers are carried but the runtime has no box or unbox function for
// them, and on processors other than x86-64.
inline constexpr std::string_view kFirstTierFunction = "the first tier takes loop traces only";
// Each slot takes two 8-byte words (current and pass-start value) and the limit is 4000 bytes: 251
// slots need 4016 and are refused at once. Operand words are added after lowering, so 250 slots
// pass the first check but fail the last if one operand needs a frame word. A slot number above
// 2^24 is refused here too, which keeps its byte offset within 32 bits.
inline constexpr std::string_view kFirstTierFrame = "the trace's frame is too large for the first tier";
// Returned for a last block that neither ends in a jump or exit nor reaches the trace's last
// operation.
inline constexpr std::string_view kFirstTierOpenBlock = "a block of the trace has no way out";
// Checked before operands are indexed: with fewer than two on the stack, `stack.size() - 2` would
// wrap around to a huge index.
inline constexpr std::string_view kFirstTierUnderflow = "stack underflow in the first tier";
inline constexpr std::string_view kFirstTierLabel = "a branch to code that is not generated";
// Takes the system's error text, from either the mapping or the later switch from writable to
// executable.
inline constexpr std::string_view kFirstTierMemory = "no executable memory for the first tier: {}";
// The counter must stay last: the code cache's key uses the name without it, so "trace_7_14_v3"
// and "trace_7_14_v9" both count as "trace_7_14_v". A changing part placed earlier would turn
// later runs' lookups into misses.
inline constexpr std::string_view kLoopName = "trace_{}_{}_v{}";
inline constexpr std::string_view kFunctionName = "trace_{}_v{}";

}  // namespace velmor::jit::msg
