// Every text the pure compiler reports, written once; placeholders are filled with fmt.
#pragma once

#include <string_view>

namespace velmor::engine::msg {

// Prefixes of the error kinds, in kind order.
inline constexpr std::string_view kKindPrefixes[] = {
    "SyntaxError: ", "TypeError: ", "ValueError: ", "IndexError: ",
    "UnsupportedLiteral: ", "NotImplemented: ", "RecursionError: ",
};

inline constexpr std::string_view kDecimalUnsupported = "Decimal literals not supported in standalone mode: {}";
// The texts with placeholders are fmt format strings, so a placeholder can only be added or
// removed together with the arguments at the places that report it, and a literal brace would have
// to be doubled.
inline constexpr std::string_view kCannotCompileOpcode = "PureCompiler: cannot compile IR opcode: {}";
inline constexpr std::string_view kInvalidIntegerLiteral = "invalid integer literal: {}";
// The final j is literal text after the inserted value: 1x is reported as 1xj.
inline constexpr std::string_view kInvalidImaginaryLiteral = "invalid imaginary literal: {}j";
// The arguments go in the order name, required count, actual count.
inline constexpr std::string_view kRequiresArgs = "{} requires {} args, got {}";
inline constexpr std::string_view kFstringSpecNotLiteral = "f-string format spec must be a string literal";
// Reported for an empty operand list, before anything is compiled.
inline constexpr std::string_view kCheckReturnWithoutCall = "CheckReturn without a call";
// Covers two cases: the annotation operand is absent, or the reader finds no annotation text in
// it. In both, the call has already been compiled.
inline constexpr std::string_view kCheckReturnWithoutAnnotation = "CheckReturn without an annotation";
inline constexpr std::string_view kExpectedString = "expected string";
inline constexpr std::string_view kDictEntryTwoElements = "dict entry must have 2 elements";
inline constexpr std::string_view kDictEntryPair = "dict entry must be pair";
inline constexpr std::string_view kBroadcastArity = "Broadcast requires 4 arguments";
inline constexpr std::string_view kBinaryArity = "Binary op requires 2 args";
inline constexpr std::string_view kInvalidBinaryArgs = "Invalid binary args";
// A ValueError, raised by compile_unary when the operand list is empty.
inline constexpr std::string_view kUnaryArity = "Unary op requires 1 arg";
// Without a placeholder, the message cannot say which operator was short of operands.
inline constexpr std::string_view kRequiresTwoOperands = "requires 2 operands";

inline constexpr std::string_view kBreakOutsideLoop = "'break' outside loop";
inline constexpr std::string_view kContinueOutsideLoop = "'continue' outside loop";
inline constexpr std::string_view kReturnOutsideFunction = "'return' outside function";
inline constexpr std::string_view kNonLiteralStep = "non-literal step";
inline constexpr std::string_view kStarArgument = "PureCompiler: star arguments in calls are not supported yet";
inline constexpr std::string_view kRangeWithoutArguments = "range expected at least 1 argument, got 0";
inline constexpr std::string_view kUnsupportedForTarget = "cannot assign to {} in a for-loop target";
inline constexpr std::string_view kUnsupportedAssignPattern = "Unsupported complex assignment pattern";
inline constexpr std::string_view kMatchCasesNotSequence = "match cases must be a sequence";
inline constexpr std::string_view kUnsupportedMatchPattern = "unsupported match pattern: {}";
inline constexpr std::string_view kUnsupportedLiteralPattern =
    "unsupported literal pattern: {} (a literal pattern must be a constant)";
// The run-time text of MatchFail, stored as a constant of the code.
inline constexpr std::string_view kNoMatchingPattern = "No matching pattern";
inline constexpr std::string_view kTraitFieldsNotAllowed =
    "trait '{}': fields not allowed (a trait declares methods; state belongs to the struct, carried by its own extends)";

// Limits of the packed instruction arguments, where no general form exists to fall back to.
inline constexpr std::string_view kTooManyKeywordArguments = "too many keyword arguments in one call: {} (at most 255)";
// 16777215 is 0xFFFFFF, the 24 bits left above the 8-bit keyword count: 2 positional and 3 keyword
// arguments pack as 2 * 256 + 3 = 515. The limit is tested only when the call has keywords, before
// the callee is compiled.
inline constexpr std::string_view kTooManyPositionalArguments =
    "too many positional arguments in a call with keywords: {} (at most 16777215)";
// The name index sits above a 16-bit positional count, so index 5 with 2 arguments packs as 5 *
// 65536 + 2 = 327682. Too many arguments merely select the plain call form, but an index that does
// not fit ends the compilation, after the receiver and the arguments have been compiled.
inline constexpr std::string_view kTooManyNamesForMethodCall =
    "too many names in one function for a method call: name index {} (at most 65535)";
inline constexpr std::string_view kTooManyTargetsAfterStar = "too many targets after a starred target: {} (at most 255)";
// The two limits around a star are the largest 8-bit and 24-bit values, 255 and 16777215. Both
// numbers are written into the texts, so they have to change along with the packing.
inline constexpr std::string_view kTooManyTargetsBeforeStar =
    "too many targets before a starred target: {} (at most 16777215)";
// Takes the index of the name, whereas the next two texts take a count; none of the three states
// the limit.
inline constexpr std::string_view kTooManyNames = "too many names in one function: name index {}";
inline constexpr std::string_view kTooManyLocals = "too many local names in one function: {}";
inline constexpr std::string_view kTooManyFunctions = "too many functions in one program: {}";

// Faults of the input itself rather than of the program.
inline constexpr std::string_view kMalformedOperands = "VarezError: malformed IR: {} needs at least {} operands, got {}";
inline constexpr std::string_view kNestingTooDeep = "maximum compile nesting depth exceeded ({})";
// The placeholder is the permitted number of levels, not the depth that was reached.
inline constexpr std::string_view kFunctionsTooDeep = "functions nested too deeply (more than {} levels)";
// VarezError is part of the text, so to_string puts the kind's prefix in front of it. The same
// holds for kMalformedOperands: an OpTry with 2 operands prints as SyntaxError: VarezError:
// malformed IR: OpTry needs at least 3 operands, got 2.
inline constexpr std::string_view kMalformedFstringPart =
    "VarezError: malformed IR: f-string formatted value needs at least 2 elements, got {}";
inline constexpr std::string_view kFstringConversion = "VarezError: malformed IR: f-string conversion {} out of range";

}  // namespace velmor::engine::msg
