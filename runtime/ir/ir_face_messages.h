// Texts of the Python faces of the IR: the Op, Ref, TailCall and VelmorMeta classes, the
// conversions between IR and Python node trees and the IR JSON module functions. Docstrings
// start with the text signature line Python shows.
#pragma once

namespace velmor::ir::msg {

// Shared by the classes.
inline constexpr const char* kAlreadyBorrowed = "Already borrowed";
inline constexpr const char* kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr const char* kCannotDelete = "can't delete attribute";
// Two slots: the argument's name, then a finished message. With `json` and kExpectedStr filled for
// an int it reads: argument 'json': 'int' object cannot be converted to 'str'.
inline constexpr const char* kArgumentError = "argument '{}': {}";
inline constexpr const char* kExpectedStr = "'{}' object cannot be converted to 'str'";
inline constexpr const char* kExpectedBool = "'{}' object cannot be converted to 'bool'";
inline constexpr const char* kExpectedDict = "'{}' object cannot be converted to 'dict'";
// Filled with the key; Op's __setstate__ raises it as KeyError at the first field the dict lacks.
inline constexpr const char* kStateMissingKey = "state is missing the key '{}'";
// Op raises it as OverflowError for an ident outside 32 bits: 2147483647 fits, 2147483648 does
// not.
inline constexpr const char* kIntOutOfRange = "out of range integral type conversion attempted";

// Ref and TailCall.
inline constexpr const char* kRefDoc =
    "Ref(ident=..., start_byte=..., end_byte=...)\n--\n\nRepresents a reference to an identifier in the AST.";
inline constexpr const char* kRefRepr = "<Ref {}>";
// CPython splits such a docstring at the `--` line and the blank line after it: the part before
// becomes __text_signature__, the rest __doc__. It does so only when the text starts with the
// type's own name and an opening parenthesis, so renaming the class means changing this text too.
inline constexpr const char* kTailCallDoc =
    "TailCall(func=None, args=None, kwargs=None)\n--\n\n"
    "Signal value to trigger a tail-call jump.\n"
    "\n"
    "Instead of executing a function call normally (which would push a new scope),\n"
    "return a TailCall object that signals the trampoline loop to rebind parameters\n"
    "in the current scope and jump to the function body.\n"
    "\n"
    "This enables O(1) stack space for tail-recursive functions.";
inline constexpr const char* kTailCallRepr = "<TailCall {}>";

// Op.
inline constexpr const char* kOpDoc = "Op(ident, args=None, kwargs=None, start_byte=None, end_byte=None)\n--\n\n";
// The slots take the opcode's name or number, the repr of args and the repr of kwargs, in that
// order, as in <Op CALL (1, 2) {}>.
inline constexpr const char* kOpRepr = "<Op {} {} {}>";
inline constexpr const char* kIdentKind = "ident must be either an integer opcode or a string opcode name";
inline constexpr const char* kNotImplemented = "Not implemented";
// An import path, not a message: op_object.cpp imports this module and reads OpCode from it to
// turn names into numbers and back.
inline constexpr const char* kOpcodeModule = "velmor.semantic.opcode";

// VelmorMeta.
inline constexpr const char* kMetaDoc = "VelmorMeta()\n--\n\nDynamic namespace for module metadata (META global).";
inline constexpr const char* kMetaNoAttribute = "'VelmorMeta' object has no attribute '{}'";
inline constexpr const char* kMetaDirDoc = "__dir__($self)\n--\n\n";
inline constexpr const char* kMetaResolveExportsDoc =
    "resolve_exports($self, globals)\n--\n\n"
    "Validate and resolve META.exports against a globals dict.\n\n"
    "Returns a dict of {name: value} if exports is set, or None if not.";
inline constexpr const char* kExportsKind = "META.exports must be a list, tuple, or set of symbol names";
inline constexpr const char* kExportsEntryKind = "META.exports entries must be strings";
inline constexpr const char* kExportsUnknown = "META.exports references unknown symbol: '{}'";

// Conversions.
inline constexpr const char* kCannotConvert = "Cannot convert Python object to IR: {}";
inline constexpr const char* kUnprintable = "<unprintable {} object>";
inline constexpr const char* kKeywordNameKind = "keyword argument names must be str, not {}";
inline constexpr const char* kIdentifierNameKind = "Identifier name must be str, not {}";
inline constexpr const char* kRefIdentKind = "Ref ident must be str, not {}";
// The slot takes the reason that parse_float_literal hands back, one of the next two texts.
inline constexpr const char* kInvalidImaginary = "invalid imaginary: {}";
// parse_float_literal gives its caller this pointer itself, not a copy, which works because the
// literal lives as long as the program.
inline constexpr const char* kInvalidFloatLiteral = "invalid float literal";
inline constexpr const char* kEmptyFloat = "cannot parse float from empty string";
inline constexpr const char* kTooDeepToPython = " while converting IR to Python objects";
inline constexpr const char* kTooDeepToIr = " while converting Python objects to IR";
// There is no space before the slot because the two suffixes above bring their own leading one.
inline constexpr const char* kDepthExceeded = "maximum recursion depth exceeded{}";

// JSON module functions.
inline constexpr const char* kSerializationError = "JSON serialization error: {}";
// Carries the JSON reader's own error text and is raised as ValueError.
inline constexpr const char* kDeserializationError = "JSON deserialization error: {}";
inline constexpr const char* kIrToJsonDoc = "ir_to_json(obj)\n--\n\nConvert Python IR to JSON";
inline constexpr const char* kIrFromJsonDoc = "ir_from_json(json)\n--\n\nConvert JSON to Python IR (Op nodes)";
inline constexpr const char* kIrToJsonPrettyDoc = "ir_to_json_pretty(obj)\n--\n\nConvert Python IR to pretty JSON";
inline constexpr const char* kIrToJsonCompactDoc =
    "ir_to_json_compact(obj)\n--\n\nConvert Python IR to compact JSON (minified)";
inline constexpr const char* kIrToJsonCompactPrettyDoc =
    "ir_to_json_compact_pretty(obj)\n--\n\nConvert Python IR to compact JSON (pretty-printed)";

}  // namespace velmor::ir::msg
