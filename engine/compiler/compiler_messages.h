// Every text the pure compiler reports, written once; placeholders are filled with fmt.
#pragma once

#include <string_view>

namespace velmor::engine::compile_msg {

// Prefixes of the error kinds, in kind order.
inline constexpr std::string_view kKindPrefixes[] = {
    "SyntaxError: ", "TypeError: ", "ValueError: ", "IndexError: ",
    "UnsupportedLiteral: ", "NotImplemented: ", "RecursionError: ",
};

inline constexpr std::string_view kDecimalUnsupported = "Decimal literals not supported in standalone mode: {}";
inline constexpr std::string_view kCannotCompileOpcode = "PureCompiler: cannot compile IR opcode: {}";
inline constexpr std::string_view kInvalidIntegerLiteral = "invalid integer literal: {}";
inline constexpr std::string_view kInvalidImaginaryLiteral = "invalid imaginary literal: {}j";
inline constexpr std::string_view kRequiresArgs = "{} requires {} args, got {}";
inline constexpr std::string_view kFstringSpecNotLiteral = "f-string format spec must be a string literal";
inline constexpr std::string_view kCheckReturnWithoutCall = "CheckReturn without a call";
inline constexpr std::string_view kCheckReturnWithoutAnnotation = "CheckReturn without an annotation";
inline constexpr std::string_view kExpectedString = "expected string";
inline constexpr std::string_view kDictEntryTwoElements = "dict entry must have 2 elements";
inline constexpr std::string_view kDictEntryPair = "dict entry must be pair";
inline constexpr std::string_view kBroadcastArity = "Broadcast requires 4 arguments";
inline constexpr std::string_view kBinaryArity = "Binary op requires 2 args";
inline constexpr std::string_view kInvalidBinaryArgs = "Invalid binary args";
inline constexpr std::string_view kUnaryArity = "Unary op requires 1 arg";
inline constexpr std::string_view kRequiresTwoOperands = "requires 2 operands";

// Faults of the input itself rather than of the program.
inline constexpr std::string_view kNestingTooDeep = "maximum compile nesting depth exceeded ({})";
inline constexpr std::string_view kMalformedFstringPart =
    "VarezError: malformed IR: f-string formatted value needs at least 2 elements, got {}";
inline constexpr std::string_view kFstringConversion = "VarezError: malformed IR: f-string conversion {} out of range";

}  // namespace velmor::engine::compile_msg
