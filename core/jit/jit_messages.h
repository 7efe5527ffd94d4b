// Texts of the JIT's core that users or logs see, each written once.
#pragma once

#include <string_view>

namespace velmor::jit::msg {

inline constexpr std::string_view kDecodeEnd = "unexpected end of input";
inline constexpr std::string_view kDecodeVarint = "malformed varint";
inline constexpr std::string_view kDecodeUtf8 = "invalid UTF-8 in string";
// Takes two arguments, the index first.
inline constexpr std::string_view kDecodeBadVariant = "invalid enum variant index {} for {}";
inline constexpr std::string_view kDecodeBadBool = "invalid bool byte {}";
inline constexpr std::string_view kDecodeBadOption = "invalid option marker {}";
// Zero-padded, so a key always has 19 characters: 0x2a gives fn_000000000000002a. JitState checks
// that length and the prefix before it parses the digits from offset 3, so a change here must be
// made there too.
inline constexpr std::string_view kFunctionKey = "fn_{:016x}";
// Identity 12 and pc 40 give 12_offset_40; counting and marking as compiled must build the same
// text to meet in the tables.
inline constexpr std::string_view kLoopKey = "{}_offset_{}";

// Why a pure callee was not inlined.
inline constexpr std::string_view kInlineNotInRegistry = "Function {} not in registry";
inline constexpr std::string_view kInlineConstOutOfBounds = "LoadConst: constant index out of bounds";
inline constexpr std::string_view kInlineFloatConst = "callee not int-only-inlinable: float constant";
inline constexpr std::string_view kInlineOtherConst = "callee not int-only-inlinable: non-numeric constant";
inline constexpr std::string_view kInlineNameOutOfBounds = "LoadScope: name index out of bounds";
inline constexpr std::string_view kInlineCapturedVar = "LoadScope: captured var '{}' not in trace scope";
inline constexpr std::string_view kInlineNonTerminalReturn = "callee not inlinable: non-terminal Return";
// The argument is the type's name from inline_check_kind_name, not its number.
inline constexpr std::string_view kInlineCheckType = "callee not int-only-inlinable: CheckType({})";
// Receives the opcode's name, for any opcode the translation has no case for.
inline constexpr std::string_view kInlineUnsupported = "Unsupported opcode for inlining: {}";

}  // namespace velmor::jit::msg
