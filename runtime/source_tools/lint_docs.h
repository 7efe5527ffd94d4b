// Texts of the linter's Python faces: docstrings (C strings for the C API) and error messages.
#pragma once

#include <string_view>

namespace velmor::source_tools {

namespace doc {
inline constexpr const char* kSeverity = "Severity of a lint diagnostic: Error, Warning, Info or Hint.";
inline constexpr const char* kSeverityName = "The upper-case name of the severity.";
inline constexpr const char* kDiagnostic = "One finding of lint_code: code, message, severity and position.";
inline constexpr const char* kLintConfig =
    "LintConfig(check_syntax=True, check_style=True, check_semantic=True, check_ir=False, check_names=False, "
    "max_nesting_depth=..., max_cyclomatic_complexity=..., max_function_length=..., max_parameters=..., "
    "disabled_codes=None)\n--\n\nSettings of lint_code.";
// Suppression by these codes applies to the whole config, not to single lines of the source.
inline constexpr const char* kDisabledCodes = "Diagnostic codes to suppress globally (config-level on/off).";
inline constexpr const char* kLintCode =
    "lint_code(source, config=None)\n--\n\nLints Velmor source text and returns the list of Diagnostic objects.";
}  // namespace doc

namespace msg {
// The string_view texts with braces are fmt formats filled in order, so the number and order of
// placeholders must match the arguments at each use.
inline constexpr std::string_view kSeverityRepr = "Severity.{}";
inline constexpr std::string_view kDiagnosticRepr = "Diagnostic({}, {}:{})";
inline constexpr std::string_view kDiagnosticStr = "{}: {} [{}]: {}";
inline constexpr std::string_view kLocation = "{}:{}";
inline constexpr std::string_view kSpan = "{}:{}-{}:{}";
// Takes ten values. The disabled codes have a single placeholder, so they must be joined into one
// text beforehand.
inline constexpr std::string_view kLintConfigRepr =
    "LintConfig(syntax={}, style={}, semantic={}, ir={}, names={}, max_nesting={}, max_complexity={}, "
    "max_length={}, max_params={}, disabled=[{}])";
// The values are the function, the parameter, the expected type and the actual type: lint_code(5)
// gives "lint_code() argument 'source' must be str, not int".
inline constexpr std::string_view kArgumentType = "{}() argument '{}' must be {}, not {}";
inline constexpr std::string_view kAttributeType = "'{}' must be {}, not {}";
inline constexpr std::string_view kCodeType = "'disabled_codes' items must be str, not {}";
// Has no placeholders and is a C string, so it can go to the C API without formatting.
inline constexpr const char* kCannotDelete = "can't delete attribute";
}  // namespace msg

}  // namespace velmor::source_tools
