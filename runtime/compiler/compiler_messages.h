// Texts of the unified compiler and its input readers.
#pragma once

namespace velmor::compiler::msg {

// Raised by node_child for an IR kind without a child list.
inline constexpr const char* kNotIndexable = "node is not indexable";
// The first placeholder is the index asked for, the second the number of children: asking for
// child 3 of 2 gives "index 3 out of range (len 2)". Only IR nodes use it; Python sequences raise
// their own IndexError.
inline constexpr const char* kIndexOutOfRange = "index {} out of range (len {})";
inline constexpr const char* kExpectedString = "expected string";
// Raised when the arguments of an IR node that is neither a Call nor an Op are asked for.
inline constexpr const char* kNotRangeCall = "not a range call";
// Filled with the type name of the object found, so an int gives "'int' object cannot be converted
// to 'str'".
inline constexpr const char* kExpectedStrType = "'{}' object cannot be converted to 'str'";
// Filled with the type of the key, not its value: a dict with the key 1 gives "keyword names must
// be str, not int".
inline constexpr const char* kKeywordNotStr = "keyword names must be str, not {}";

}  // namespace velmor::compiler::msg

namespace velmor::compiler::msg {

inline constexpr const char* kInvalidIrOpcode = "Invalid IR opcode: {}";
inline constexpr const char* kCannotCompileOpcode = "UnifiedCompiler: cannot compile IR opcode: {}";
// A call argument ["*", xs]: no call instruction spreads a sequence.
inline constexpr const char* kStarArgument = "UnifiedCompiler: star arguments in calls are not supported yet";
inline constexpr const char* kInvalidBinaryArgs = "Invalid binary args";
inline constexpr const char* kBinaryNeedsTwo = "Binary op requires 2 args";
inline constexpr const char* kAndNeedsTwo = "And requires 2 operands";
inline constexpr const char* kOrNeedsTwo = "Or requires 2 operands";
inline constexpr const char* kNullCoalesceNeedsTwo = "NullCoalesce requires 2 operands";
inline constexpr const char* kUnaryNeedsOne = "Unary op requires 1 arg";
inline constexpr const char* kInvalidInteger = "invalid integer: {}";
inline constexpr const char* kInvalidImaginary = "invalid imaginary: {}";
inline constexpr const char* kNoDigits = "string has no digits";
inline constexpr const char* kInvalidDigit = "invalid digit found in string";
inline constexpr const char* kInvalidFloat = "invalid float literal";
inline constexpr const char* kEmptyFloat = "cannot parse float from empty string";
inline constexpr const char* kComplexAssignment = "Unsupported complex assignment pattern in VM compiler";
// Two arguments in this order: what needs the operands, then how many.
inline constexpr const char* kMissingOperands = "{} requires {} operands";
// Has the same form as kExpectedStrType and takes a type name in its one placeholder.
inline constexpr const char* kExpectedDict = "'{}' object cannot be converted to 'dict'";

}  // namespace velmor::compiler::msg

namespace velmor::compiler::msg {

inline constexpr const char* kCheckReturnWithoutCall = "CheckReturn without a call";
inline constexpr const char* kCheckReturnWithoutAnnotation = "CheckReturn without an annotation";
inline constexpr const char* kCallWithoutCallee = "Call without a callee";

}  // namespace velmor::compiler::msg

namespace velmor::compiler::msg {

inline constexpr const char* kTooManyNames = "too many names in one function: name index {}";
// The four arguments are named in the order they are expected; keep the text in step if that order
// changes.
inline constexpr const char* kBroadcastArity = "Broadcast requires 4 arguments: target, operator, operand, is_filter";
inline constexpr const char* kUnionArity = "UnionDef: expected (name, type_params, variants)";
// Concerns one entry of the variants named in kUnionArity, not the definition as a whole.
inline constexpr const char* kUnionVariant = "UnionDef: variant must be (name, fields)";
inline constexpr const char* kEnumArity = "EnumDef: expected (name, variants)";
inline constexpr const char* kUnsupportedMatchPattern = "unsupported match pattern";
inline constexpr const char* kCannotExtractName = "Cannot extract variable name from type: {}";
inline constexpr const char* kUnsupportedPatternLiteral = "unsupported literal pattern: {} (a pattern literal must be a constant)";

}  // namespace velmor::compiler::msg
