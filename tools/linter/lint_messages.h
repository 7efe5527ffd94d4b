// Every text the linter writes into a diagnostic: messages (fmt templates) and suggestions.
#pragma once

#include <string_view>

namespace velmor::lint::msg {

// Driver.
inline constexpr std::string_view kParseFailed = "Parse failed";
// fmt fills the placeholders by position: the version found, then the lowest and the highest
// accepted. Swapping them here without swapping the arguments at the call still formats, but puts
// the numbers in the wrong places.
inline constexpr std::string_view kIncompatibleLanguage = "Incompatible language version {}. Expected minimum {}, maximum {}";
inline constexpr std::string_view kLineDiffers = "Line differs from formatted version";
inline constexpr std::string_view kTrailingWhitespace = "Trailing whitespace";
inline constexpr std::string_view kLineCount = "Expected {} lines, got {}";
inline constexpr std::string_view kUnreachable = "Unreachable code after {}";

// Semantic checks.
inline constexpr std::string_view kBoolComparison = "Redundant comparison with boolean literal";
// A template rather than finished text: its one placeholder takes an expression, so x gives "not
// x".
inline constexpr std::string_view kNotExpression = "not {}";
inline constexpr std::string_view kSelfAssignment = "Self-assignment has no effect";
inline constexpr std::string_view kRemove = "remove";
inline constexpr std::string_view kDeadBranchFalse = "Dead branch: condition is always False";
inline constexpr std::string_view kDeadBranchTrue = "Dead branch: previous condition is always True";
inline constexpr std::string_view kInfiniteLoop = "Loop condition is always True and body has no break";
inline constexpr std::string_view kConditionNeverModified =
    "Loop condition '{}' is never modified in the body; the loop cannot terminate normally";
// The backslash keeps two question marks and a quote from standing together, which is the trigraph
// for ^ where trigraphs are enabled. The escape changes the source spelling alone; the text still
// shows two question marks.
inline constexpr std::string_view kCoalesceSubscript =
    "'?\?' only coalesces None: [{}] still raises KeyError when the key is missing";
// The question marks need no escape here, since a blank after them forms no trigraph.
inline constexpr std::string_view kUseGet = "use .get({}) ?? default";
inline constexpr std::string_view kImpureBroadcast =
    "Side effect in broadcast: '{}' is impure; it runs per element in unspecified order";
inline constexpr std::string_view kNoWildcard = "Match has no wildcard branch; exhaustiveness depends on runtime values";
// Finished text, not a template: fmt would read its single braces as a malformed replacement
// field, so it must be used as it stands.
inline constexpr std::string_view kWildcardCase = "_ => { ... }";

// Function shape and recursion.
inline constexpr std::string_view kNotTailRecursive =
    "Recursive call to '{}' is not in tail position - consider restructuring for TCO";
inline constexpr std::string_view kNestingDepth = "Nesting depth {} exceeds threshold {}";
inline constexpr std::string_view kComplexity = "Function cyclomatic complexity is {}, threshold is {}";
inline constexpr std::string_view kStatementCount = "Function has {} statements, threshold is {}";
inline constexpr std::string_view kParameterCount = "Function has {} parameters, threshold is {}";

// Scope analysis and ND callbacks.
inline constexpr std::string_view kUnusedVariable = "Variable '{}' is defined but never used";
inline constexpr std::string_view kUnusedParameter = "Parameter '{}' is never used";
inline constexpr std::string_view kWildImportAssigned = "Wild import returns None; assignment is useless";
inline constexpr std::string_view kWildImportHint = "Use import(\"...\", wild=True) without assignment";
inline constexpr std::string_view kKeywordName = "'{}' is a language keyword, avoid using it as a name";
inline constexpr std::string_view kShadows = "'{}' shadows variable from outer scope";
inline constexpr std::string_view kUndefinedName = "Name '{}' is not defined";
// The first placeholder takes the variable, the second one of the verbs kReassigned or kMutated
// below, so total with kMutated reads: 'total' is mutated inside a parallel ND callback.
inline constexpr std::string_view kNdWrite = "'{}' is {} inside a parallel ND callback; the captured scope is read-only";
inline constexpr std::string_view kNdWriteHint =
    "Accumulate through a reduction (fold/reduce), not a write to the enclosing scope";
// Takes the receiver and then the method name. The dot and the parentheses belong to the template,
// so append is passed bare and comes out as '.append()'.
inline constexpr std::string_view kNdMethodCall =
    "'{}' may be mutated by '.{}()' inside a parallel ND callback; the captured scope is read-only";
inline constexpr std::string_view kNdMethodCallHint =
    "If the call mutates the receiver, accumulate through a reduction (fold/reduce) instead";
inline constexpr std::string_view kReassigned = "reassigned";
inline constexpr std::string_view kMutated = "mutated";

}  // namespace velmor::lint::msg
