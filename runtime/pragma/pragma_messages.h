// Texts of the pragma classes (PragmaType, Pragma, PragmaContext, pragma_directives), each
// written once: the errors of applying a pragma, the argument errors, and the docstrings.
#pragma once

#include <string_view>

namespace velmor::pragma::msg {

// Application errors (raised as velmor.exc.VelmorPragmaError unless noted).
inline constexpr std::string_view kOptimizeNeedsInteger = "Pragma 'optimize' requires an integer 0-3";
// The placeholder takes the rejected level, so a level of 5 reads "Optimization level must be 0-3,
// got 5". The limits are written out here and in kOptimizeNeedsInteger, so a change of range has
// to touch both texts.
inline constexpr std::string_view kOptimizeRange = "Optimization level must be 0-3, got {}";
inline constexpr std::string_view kNeedsBool = "Pragma '{}' requires True or False";
inline constexpr std::string_view kUnknownInlineHint = "Unknown inline hint: {}";
inline constexpr std::string_view kJitValue = "Pragma 'jit' requires True, False, or \"all\"";
// The accepted modes are part of the text itself, so adding or renaming a mode means editing this
// sentence too. The placeholder takes the mode that was refused.
inline constexpr std::string_view kUnknownNdMode = "Unknown ND mode: {}. Use 'sequential', 'thread', or 'process'";
inline constexpr std::string_view kNdWorkersNeedsInteger = "Pragma 'nd_workers' requires an integer";
// Non-negative includes zero: by this text 0 workers is an accepted setting and -1 is the first
// value refused.
inline constexpr std::string_view kNdWorkersRange = "ND workers must be non-negative, got {}";
inline constexpr std::string_view kNdBatchNeedsInteger = "Pragma 'nd_batch_size' requires an integer";
inline constexpr std::string_view kNdBatchRange = "ND batch size must be non-negative, got {}";
// TypeErrors of values and options of the wrong kind.
inline constexpr std::string_view kValueNotStr = "Pragma '{}' value must be str, not {}";
inline constexpr std::string_view kOptionsNotDict = "Pragma '{}' options must be a dict, not {}";

// PragmaContext.
inline constexpr std::string_view kNoStateToPop = "No state to pop";
inline constexpr std::string_view kExcModule = "velmor.exc";
// Together with kExcModule this names velmor.exc.VelmorPragmaError; module and class are kept as
// two strings.
inline constexpr std::string_view kPragmaErrorClass = "VelmorPragmaError";
inline constexpr std::string_view kVarezErrorClass = "VelmorVarezError";

// Argument and attribute errors.
inline constexpr std::string_view kOutOfRange = "out of range integral type conversion attempted";
inline constexpr std::string_view kAttributeType = "attribute '{}' must be {}, not {}";
inline constexpr std::string_view kAttributeNotDeletable = "attribute '{}' cannot be deleted";
// Goes to both raise_attribute_type and raise_argument_type, so the setter and the constructor
// name the expected type in the same words.
inline constexpr std::string_view kTypePragmaType = "PragmaType";
inline constexpr std::string_view kTypePragma = "Pragma";
inline constexpr std::string_view kTypeStr = "str";
inline constexpr std::string_view kTypeInt = "int";
inline constexpr std::string_view kTypeIntOrNone = "int or None";
inline constexpr std::string_view kTypeBool = "bool";

// Representations.
inline constexpr std::string_view kPragmaTypeRepr = "PragmaType.{}";
inline constexpr std::string_view kPragmaRepr = "<Pragma {}={}>";

}  // namespace velmor::pragma::msg

namespace velmor::pragma::doc {

// Docstrings are const char* where the messages are string_view, because the type and attribute
// tables of the C API take null-terminated strings.
inline constexpr const char* kPragmaType = "Types of pragmas supported.";
inline constexpr const char* kPragmaTypeValue = "Get the integer value of this pragma type.";
// CPython takes the part before the "--" line as the signature and shows only the rest as the
// docstring, provided the name matches the callable's. $cls marks the bound first argument, which
// callers do not pass.
inline constexpr const char* kAllVariants = "all_variants($cls)\n--\n\nReturn all enum variants as a list.";
inline constexpr const char* kPragma = "Pragma(type, directive, value, options, line=None)\n--\n\nRepresents a pragma directive.";
inline constexpr const char* kPragmaContext = "PragmaContext()\n--\n\nMaintains pragma state during compilation/execution.";
inline constexpr const char* kPragmas = "Get pragmas as Python list.";
inline constexpr const char* kSetWarnings = "Set warnings dict (replaces entire dict).";
inline constexpr const char* kSetInlineHints = "Set inline hints dict (replaces entire dict).";
inline constexpr const char* kSetPureFunctions = "Set pure functions set (replaces entire set).";
inline constexpr const char* kAdd = "add($self, pragma)\n--\n\nAdd a pragma and apply its effects.";
inline constexpr const char* kPushState = "push_state($self)\n--\n\nPush current state onto stack.";
inline constexpr const char* kPopState = "pop_state($self)\n--\n\nRestore state from stack.";
inline constexpr const char* kIsWarningEnabled = "is_warning_enabled($self, name)\n--\n\nCheck if a warning is enabled.";
inline constexpr const char* kShouldInline = "should_inline($self, func_name)\n--\n\nGet inline hint for a function.";
inline constexpr const char* kIsPure = "is_pure($self, func_name)\n--\n\nCheck if function is marked as pure.";
inline constexpr const char* kPragmaDirectives =
    "pragma_directives()\n--\n\nReturn the canonical list of pragma directives, in the order the language "
    "documents them.\n\nThe list is the native implementation's single source of truth for directive names.";

}  // namespace velmor::pragma::doc
