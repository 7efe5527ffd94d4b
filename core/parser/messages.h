// Every text the transforms show to users, written once. Placeholders are filled with fmt;
// braces that belong to the text are doubled.
#pragma once

#include <string_view>

namespace velmor::parser::msg {

// Position markers.
inline constexpr std::string_view kAtMarker = "@at:";
// Differs from kAtMarker right after the '@', so no text can match both and the order in which
// split_error_position tries them does not affect the result.
inline constexpr std::string_view kPragmaMarker = "@pragma:";
// syntax_error_at writes this text and strip_error_prefix matches it byte for byte, so both must
// keep using this one constant. It has no trailing space: the writer adds one and the reader trims
// it.
inline constexpr std::string_view kSyntaxErrorPrefix = "Compilation error: SyntaxError:";

// Driver and control flow.
inline constexpr std::string_view kNestingTooDeep = "maximum expression nesting depth exceeded ({})";
// check_control_flow reports this and the two loop messages through syntax_error_at, so users see
// them behind the syntax-error prefix. None has a placeholder, because that function inserts the
// message as an argument and would print braces literally.
inline constexpr std::string_view kReturnOutsideFunction = "'return' outside function";
// Also reported for a `break` in a lambda body that itself sits in a loop, since entering the
// lambda clears the loop flag.
inline constexpr std::string_view kBreakOutsideLoop = "'break' outside loop";
inline constexpr std::string_view kContinueOutsideLoop = "'continue' outside loop";

// Special names.
inline constexpr std::string_view kSpecialAttribute =
    "special attribute '{}' is not accessible from Velmor";
// The colon and the reason belong to the text; only the quoted name is filled in.
inline constexpr std::string_view kUndeclarableName =
    "cannot declare '{}': the name would not be readable back";

// Literals.
inline constexpr std::string_view kInvalidRadixNumber = "Invalid base-{} number: {}";
inline constexpr std::string_view kInvalidNumber = "Invalid number: {}";
// The four length messages carry no placeholder and so do not show the offending literal, unlike
// the number and bool messages around them.
inline constexpr std::string_view kStringTooShort = "String literal too short";
inline constexpr std::string_view kTripleStringTooShort = "Triple-quoted string literal too short";
inline constexpr std::string_view kBytesTooShort = "Byte string literal too short";
inline constexpr std::string_view kTripleBytesTooShort =
    "Triple-quoted byte string literal too short";
inline constexpr std::string_view kInvalidBool = "Invalid bool literal: {}";

// Lambdas.
inline constexpr std::string_view kLambdaWithoutBody = "Lambda without body";
inline constexpr std::string_view kVariadicWithoutName = "variadic_param: no identifier found";

// Definitions.
inline constexpr std::string_view kInvalidOperatorMethod = "invalid operator '{}' with {} param(s)";
// Fixed texts: the method is always called init here, so there is no name to fill in, unlike in
// the method messages below.
inline constexpr std::string_view kInitAbstract = "init cannot be abstract";
inline constexpr std::string_view kInitStatic = "init cannot be static";
// The doubled braces come out single, but only through fmt: with the name "area" the user reads
// "method 'area' has no body (add @abstract or => {...})". Used without formatting, the text would
// show both pairs.
inline constexpr std::string_view kMethodWithoutBody =
    "method '{}' has no body (add @abstract or => {{...}})";
// Differs from the message above only in the word "trait"; the advice in parentheses is the same,
// so a change to one usually belongs in both.
inline constexpr std::string_view kTraitMethodWithoutBody =
    "trait method '{}' has no body (add @abstract or => {{...}})";
inline constexpr std::string_view kStaticWithSelf =
    "@static method '{}' must not have 'self' parameter";
inline constexpr std::string_view kNonDefaultAfterDefault =
    "non-default field '{}' follows default field";
inline constexpr std::string_view kStructWithoutName = "struct_stmt: missing name";
// Takes the trait first and the field second. The two literals are joined by the compiler, and the
// space after the last "the" is what keeps it apart from "struct".
inline constexpr std::string_view kTraitField =
    "trait '{}': field '{}' not allowed (a trait declares methods; move the field to the "
    "struct, or to a base struct it extends)";
inline constexpr std::string_view kTraitWithoutName = "trait_stmt: missing name";
inline constexpr std::string_view kEnumVariantWithoutName = "enum_variant: missing name";
// Placeholders are filled by position, here the enum and then the variant. Swapped arguments still
// format without an error and give a misleading message.
inline constexpr std::string_view kEnumDuplicateVariant = "enum '{}': duplicate variant '{}'";
inline constexpr std::string_view kEnumWithoutName = "enum_stmt: missing name";
inline constexpr std::string_view kEnumWithoutVariants = "enum '{}' must have at least one variant";
inline constexpr std::string_view kUnionFieldWithoutName = "union_field: missing name";
// Three values in the order of nesting: union, variant, field. The same field name in two
// different variants is not what this text describes.
inline constexpr std::string_view kUnionDuplicateField =
    "union '{}' variant '{}': duplicate field '{}'";
inline constexpr std::string_view kUnionVariantWithoutName = "union_variant: missing name";
inline constexpr std::string_view kUnionDuplicateVariant = "union '{}': duplicate variant '{}'";
inline constexpr std::string_view kUnionMethodWithoutName = "union_method: missing name";
// The name is the union's; the method needs none because the text already says init.
inline constexpr std::string_view kUnionInit =
    "union '{}': no init method -- the variants are the constructors";
// Covers a method against a variant, while kUnionDuplicateVariant and kUnionDuplicateMethod cover
// clashes within one kind. All three take the union first and the clashing name second.
inline constexpr std::string_view kUnionMethodCollides =
    "union '{}': method '{}' collides with a variant of the same name";
inline constexpr std::string_view kUnionDuplicateMethod = "union '{}': duplicate method '{}'";
// Has no doubled braces and no advice about @abstract, unlike the texts for struct and trait
// methods.
inline constexpr std::string_view kUnionMethodWithoutBody = "union '{}': method '{}' has no body";
inline constexpr std::string_view kUnionWithoutName = "union_stmt: missing name";
inline constexpr std::string_view kUnionWithoutVariants =
    "union '{}' must have at least one variant";
inline constexpr std::string_view kUnknownName = "?";

// Statements.
inline constexpr std::string_view kWhileIncomplete = "while_stmt requires condition and body";
inline constexpr std::string_view kForIncomplete = "for_stmt requires var, iterable, and body";
inline constexpr std::string_view kFinallyWithoutBody = "finally_clause: missing body block";
inline constexpr std::string_view kExceptWithoutHandler = "except_clause: missing handler block";
inline constexpr std::string_view kTryWithoutBody = "try_stmt: missing body block";
inline constexpr std::string_view kWithBindingWithoutName = "with_binding: missing name";
inline constexpr std::string_view kWithBindingWithoutValue = "with_binding: missing value";
inline constexpr std::string_view kWithWithoutBinding = "with_stmt: requires at least one binding";
inline constexpr std::string_view kWithWithoutBody = "with_stmt: missing body block";

// Calls, imports and pragmas.
inline constexpr std::string_view kCallWithoutFunction = "Call without function";
inline constexpr std::string_view kEmptyImportSpec = "import: empty module spec";
// Two separate placeholders, so two arguments are needed even when both are the same text. With
// "x" and "y" it reads: ambiguous module name 'x', use: name = import("y").
inline constexpr std::string_view kAmbiguousImport =
    "ambiguous module name '{}', use: name = import(\"{}\")";
inline constexpr std::string_view kPragmaQualifiedIncomplete =
    "pragma_qualified: expected namespace.attr";

// Assignment.
inline constexpr std::string_view kAssignmentIncomplete =
    "assignment requires at least lvalue and rvalue";
inline constexpr std::string_view kDecoratedChain = "decorators not supported on chained assignments";
inline constexpr std::string_view kSetattrEmpty = "setattr: no children";
// The value is set without quotes after the article "a", so it has to be a noun that reads well
// there, such as "call".
inline constexpr std::string_view kTargetMember = "cannot assign through a {} in an assignment target";

// Collections.
inline constexpr std::string_view kSpreadWithoutValue = "collection_spread: missing value";
inline constexpr std::string_view kDictSpreadWithoutValue = "dict_spread: missing value";

// Operators.
inline constexpr std::string_view kUnknownShift = "Unknown shift operator: {}";
inline constexpr std::string_view kUnknownOperator = "Unknown operator: {}";
inline constexpr std::string_view kComparisonStructure = "comparison: invalid structure";
// Kept apart from kUnknownOperator so that the message says a comparison was being read.
inline constexpr std::string_view kUnknownComparison = "Unknown comparison operator: {}";

// Indexing and slices.
inline constexpr std::string_view kIndexEmpty = "index: no children";
inline constexpr std::string_view kSliceWithoutColon = "slice_range: no colons found";

// Broadcasting and ND forms.
inline constexpr std::string_view kBroadcastEmpty = "broadcast: no children";
inline constexpr std::string_view kBroadcastBinaryIncomplete = "broadcast_binary: not enough children";
inline constexpr std::string_view kBroadcastUnaryWithoutOperator = "broadcast_unary: no operator";
inline constexpr std::string_view kBroadcastIfWithoutCondition = "broadcast_if: no condition";
// Tells the two-operand form of broadcast_if from the missing condition reported by the message
// above it.
inline constexpr std::string_view kBroadcastIfBinaryIncomplete =
    "broadcast_if binary: not enough children";
inline constexpr std::string_view kBroadcastRecursionWithoutLambda =
    "broadcast_nd_recursion: no lambda";
inline constexpr std::string_view kNdMapIncomplete = "nd_map: no arguments or function found";
inline constexpr std::string_view kNdRecursionIncomplete =
    "nd_recursion: no arguments or lambda found";

// Patterns and match.
inline constexpr std::string_view kMatchWithoutValue = "match_expr: no value";
inline constexpr std::string_view kCaseWithoutPattern = "match_case: missing pattern";
inline constexpr std::string_view kCaseWithoutBlock = "match_case: missing block";
inline constexpr std::string_view kPatternEmpty = "pattern: no children";
inline constexpr std::string_view kPatternOrEmpty = "pattern_or: no patterns";
inline constexpr std::string_view kPatternVarEmpty = "pattern_var: no identifier";
// The placeholder describes what was found in place of the identifier. kPatternVarEmpty is the
// counterpart for when nothing was found, and the two pattern_star messages split the same way.
inline constexpr std::string_view kPatternVarNotName = "pattern_var: expected identifier, got {}";
inline constexpr std::string_view kPatternStarEmpty = "pattern_star: no identifier";
inline constexpr std::string_view kPatternStarNotName = "pattern_star: expected identifier, got {}";
// This and the next text tell which half of an enum pattern is absent, the enum or the variant.
inline constexpr std::string_view kPatternEnumWithoutEnum = "pattern_enum: missing enum_name";
inline constexpr std::string_view kPatternEnumWithoutVariant = "pattern_enum: missing variant_name";
inline constexpr std::string_view kPatternStructWithoutName = "pattern_struct: missing struct name";
inline constexpr std::string_view kPatternLiteralEmpty = "pattern_literal: no value";
inline constexpr std::string_view kArgSpreadEmpty = "arg_spread: no value";

}  // namespace velmor::parser::msg
