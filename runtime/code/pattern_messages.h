// Texts of the Python pattern classes: class and method docstrings (text signature, a line of
// two hyphens, an empty line, the description) and the shapes of their reprs.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

// CPython splits such a string at the line of hyphens: the part before it becomes
// `__text_signature__`, the part after it `__doc__`. It does so only if the text begins with the
// class's own name and an opening parenthesis, so a renamed class needs the same change here, or
// the signature line shows up inside the docstring.
inline constexpr const char* kPatternWildcardDoc =
    "PatternWildcard()\n--\n\nPattern that matches anything without capturing.";
inline constexpr const char* kPatternLiteralDoc = "PatternLiteral(value=None)\n--\n\nPattern that matches a literal value.";
inline constexpr const char* kPatternVarDoc =
    "PatternVar(name=...)\n--\n\nPattern that captures the matched value into a variable.";
inline constexpr const char* kPatternOrDoc =
    "PatternOr(patterns=None)\n--\n\nPattern that matches any of multiple patterns.";
inline constexpr const char* kPatternTupleDoc =
    "PatternTuple(patterns=None)\n--\n\nPattern that matches and destructures tuples/lists: (a, b) or (a, *rest, b)";
inline constexpr const char* kPatternStructDoc =
    "PatternStruct(name=..., fields=None, variant=None)\n--\n\n"
    "Pattern that matches a struct instance and destructures its fields.\n"
    "\n"
    "`variant` is `Some` when the pattern targets a union variant\n"
    "(`Option.Some{value}`), and `None` for plain struct patterns\n"
    "(`Point{x, y}`). The runtime matches against the qualified name\n"
    "`\"{name}.{variant}\"` when `variant` is set.";
inline constexpr const char* kPatternEnumDoc =
    "PatternEnum(enum_name=..., variant_name=...)\n--\n\nPattern that matches an enum variant by name.";

// Nothing follows the marker, so the method has a signature but its `__doc__` is None. The `$`
// marks `self` as the bound receiver, which `inspect.signature` leaves out for a bound method.
inline constexpr const char* kDocPatternGetstate = "__getstate__($self)\n--\n\n";
inline constexpr const char* kDocPatternSetstate = "__setstate__($self, state)\n--\n\n";
inline constexpr const char* kDocWildcardSetstate = "__setstate__($self, _state)\n--\n\n";
inline constexpr const char* kDocPatternTag = "pattern_tag($self)\n--\n\n";

inline constexpr std::string_view kWildcardRepr = "<PatternWildcard>";
// Braces are filled in order by fmt: "A" and "b" give `<A b>`, and the qualified shape below turns
// "A", "b" and "c" into `<A b.c>`.
inline constexpr std::string_view kPatternRepr = "<{} {}>";
inline constexpr std::string_view kPatternQualifiedRepr = "<{} {}.{}>";
inline constexpr std::string_view kNotAPattern = "expected a pattern object, got {}";
inline constexpr std::string_view kPatternStateNotDict = "__setstate__: state must be a dict, got {}";

}  // namespace velmor::vm::msg
