// Texts of frames, scopes, functions and code objects as Python sees them: errors, reprs,
// docstrings and the disassembly lines, each written once.
#pragma once

#include <string_view>

namespace velmor::vm::msg {

// Borrow flags of the Python-visible native objects.
inline constexpr std::string_view kAlreadyMutablyBorrowed = "Already mutably borrowed";
inline constexpr std::string_view kAlreadyBorrowed = "Already borrowed";
// The second slot stands directly against the word after it, so its text has to be empty or end in
// a space: "mutably " gives "already mutably borrowed", an empty text gives "already borrowed".
inline constexpr std::string_view kScopeBorrowConflict = "NativeScope: {} already {}borrowed";

// Constructor arguments of the wrong type.
inline constexpr std::string_view kArgumentTypeUnquoted = "argument '{}': expected {}, got {}";
inline constexpr std::string_view kArgumentError = "argument '{}': {}";

// Type names in messages.
inline constexpr std::string_view kUnknownTypeMark = "?";

// CodeObject constructor and conversion.
inline constexpr std::string_view kInvalidOpcode = "Invalid opcode: {}";
inline constexpr std::string_view kBytecodeItemNotTuple = "bytecode[{}]: expected tuple (op, arg), got {}";
inline constexpr std::string_view kBytecodeItemTooShort = "bytecode[{}]: expected tuple of length >= 2, got length {}";
inline constexpr std::string_view kBytecodeUnknownOpcode = "bytecode[{}]: unknown VM opcode: {}";
// The first slot is the field name, so one text serves several fields: "names" and "list" give
// "CodeObject.names: expected tuple, got list".
inline constexpr std::string_view kFieldExpectedTuple = "CodeObject.{}: expected tuple, got {}";
// The slot map has a text of its own because it has to be a dict, not a tuple.
inline constexpr std::string_view kSlotmapExpectedDict = "CodeObject.slotmap: expected dict, got {}";
// Used as it stands, with no slot to fill. Angle brackets cannot occur in a Python identifier, so
// this cannot be mistaken for the name of a function made with def.
inline constexpr std::string_view kDuckCodeName = "<code>";
inline constexpr std::string_view kOutOfRangeIntegral = "out of range integral type conversion attempted";
// Here the first slot takes the whole label of the value, unlike the CodeObject texts above, which
// put the class name in front themselves.
inline constexpr std::string_view kExpectedStr = "{}: expected str, got {}";
inline constexpr std::string_view kExpectedList = "{}: expected list, got {}";
inline constexpr std::string_view kExpectedTuple = "{}: expected tuple, got {}";
inline constexpr std::string_view kExpectedDict = "{}: expected dict, got {}";
inline constexpr std::string_view kExpectedBool = "{}: expected bool, got {}";
// Reports a count of items rather than a type name, so it suits a value already known to be a
// tuple.
inline constexpr std::string_view kExpectedPair = "{}: expected a tuple of 2 items, got {} items";

// Validation of code that arrives from Python.
inline constexpr std::string_view kInvalidCode = "invalid code object '{}': {}";
// Filled in order with the instruction index, opcode name, value, table name and table size. The
// value is the decoded index, not the raw operand: a MakeFunction operand of 10 with 9 names is
// reported as 9.
inline constexpr std::string_view kBadOperand = "bytecode[{}]: {} {} is out of range for {} (size {})";
// The size shown is also the highest target allowed, since a jump to the very end of the code is
// accepted.
inline constexpr std::string_view kBadJump = "bytecode[{}]: {} target {} is beyond the end of the code (size {})";
// The index is that of the top-level pattern, even when the slot belongs to a pattern nested
// inside it. For a star pattern the slot can be a negative number.
inline constexpr std::string_view kBadPatternSlot = "patterns[{}]: slot {} is out of range for locals (size {})";
// Equal counts are accepted: a function may have no locals besides its parameters.
inline constexpr std::string_view kBadNargs = "nargs {} exceeds nlocals {}";
inline constexpr std::string_view kBadVarargIdx = "vararg_idx {} is out of range for locals (size {})";
inline constexpr std::string_view kBadSlotmapSlot = "slotmap['{}']: slot {} is out of range for locals (size {})";
// The second number comes from kMaxCodeLocals, which is 1 shifted left by 20, so 1048576 locals
// are accepted and 1048577 are refused.
inline constexpr std::string_view kTooManyLocals = "nlocals {} exceeds the limit of {}";
// The table names fill a slot in the middle of kBadOperand, so they are lower-case nouns that read
// on from it: "is out of range for union annotations (size 2)".
inline constexpr std::string_view kTableConstants = "constants";
inline constexpr std::string_view kTableNames = "names";
inline constexpr std::string_view kTableLocals = "locals";
inline constexpr std::string_view kTablePatterns = "patterns";
inline constexpr std::string_view kTableUnions = "union annotations";
inline constexpr std::string_view kTableComposites = "composite annotations";
inline constexpr std::string_view kTableGenerics = "generic annotations";
inline constexpr std::string_view kTableBuiltinTypes = "builtin types";
inline constexpr std::string_view kBadAnnotationKind = "unknown annotation kind: {}";
inline constexpr std::string_view kCodeShared = "CodeObject state can only be restored on a new, unshared code object";

// Pattern forms.
inline constexpr std::string_view kUnknownPatternTag = "Unknown pattern tag: {}";
inline constexpr std::string_view kUnknownElementKind = "Unknown element kind: {}";
// The limit is a slot, so the text follows whatever number the caller enforces.
inline constexpr std::string_view kPatternTooDeep = "pattern nested more than {} levels deep";
inline constexpr std::string_view kPatternNotDict = "pattern: expected dict, got {}";
inline constexpr std::string_view kPatternMissingKey = "pattern: missing key '{}'";

// Scopes and functions.
inline constexpr std::string_view kExpectedClosureScope = "Expected ClosureScope for py_scope_to_native";
inline constexpr std::string_view kNameNotDefined = "name '{}' is not defined";
inline constexpr std::string_view kVMFunctionRepr = "<VMFunction {}>";
inline constexpr std::string_view kClosureScopeRepr = "<ClosureScope captured={}>";
inline constexpr std::string_view kCodeObjectRepr = "<CodeObject {} nlocals={} nargs={}>";
inline constexpr std::string_view kVMFunctionNotCallable = "VMFunction cannot be called: no VM is available in this build";
inline constexpr std::string_view kExcModule = "velmor.exc";
inline constexpr std::string_view kNameErrorClass = "VelmorNameError";

// Disassembly.
inline constexpr std::string_view kDisHeader = "=== {} ===\n";
// The listing is made by appending these pieces, so each line text brings its own indentation and
// newline.
inline constexpr std::string_view kDisNlocals = "  nlocals: {}\n";
inline constexpr std::string_view kDisNargs = "  nargs: {}\n";
inline constexpr std::string_view kDisVarnames = "  varnames: {}\n";
inline constexpr std::string_view kDisBytecode = "  bytecode:\n";
// The width of 4 right-aligns the index: 7 is printed after three extra spaces, and an index above
// 9999 simply takes more room.
inline constexpr std::string_view kDisBare = "    {:4}: {}\n";
// The last two slots touch on purpose: the note is either empty or a kDisAnnotation text, which
// starts with its own space.
inline constexpr std::string_view kDisWithArg = "    {:4}: {} {}{}\n";
inline constexpr std::string_view kDisAnnotation = " ({})";
inline constexpr std::string_view kDisConstants = "  constants:\n";
inline constexpr std::string_view kDisConstant = "    {:4}: {}\n";

// Docstrings (the "sig\n--\n\n" prefix is the interpreter's text-signature convention).
inline constexpr const char* kCodeObjectDoc =
    "CodeObject(bytecode, constants, names, nlocals, varnames, slotmap, nargs, defaults, name, freevars, "
    "vararg_idx, patterns=None)\n--\n\n"
    "Python-exposed wrapper for CodeObject.\n\n"
    "Exposes the same interface as the Python-side code object it replaces, so that VMFunction\n"
    "can use either transparently.";
// The docstrings are C strings rather than string views because the C API's type, method and
// getter tables take NUL-terminated pointers.
inline constexpr const char* kDocBytecode = "Bytecode as tuple of (opcode, arg) pairs.";
inline constexpr const char* kDocConstants = "Constant pool as tuple.";
inline constexpr const char* kDocNames = "Variable names tuple.";
inline constexpr const char* kDocNlocals = "Number of local variable slots.";
inline constexpr const char* kDocVarnames = "Local variable names tuple.";
inline constexpr const char* kDocSlotmap = "Map from variable name to slot index.";
inline constexpr const char* kDocNargs = "Number of parameters.";
inline constexpr const char* kDocDefaults = "Default parameter values tuple.";
inline constexpr const char* kDocName = "Function name.";
inline constexpr const char* kDocFreevars = "Free variables (closure captures).";
inline constexpr const char* kDocVarargIdx = "Index of *args parameter (-1 if none).";
inline constexpr const char* kDocIsPure =
    "Function marked as pure (no side effects).";
inline constexpr const char* kDocIsPureSetter =
    "Set function as pure for JIT inlining.\n\n"
    "Succeeds while the code object is not shared yet (during compilation); once it is shared,\n"
    "setting it does nothing.";
inline constexpr const char* kDocComplexity = "Complexity estimate (instruction count).";
inline constexpr const char* kDocLineTable = "Source position table (start_byte per instruction).";
// This text is a signature with no description after it. CPython recognises a signature only when
// the text starts with the method's own name and an opening parenthesis, so renaming a method
// means changing its text too.
inline constexpr const char* kDocReduce = "__reduce__($self)\n--\n\n";
// The dollar sign marks the argument that is already bound when the method is looked up on an
// instance.
inline constexpr const char* kDocCodeSetstate =
    "__setstate__($self, state)\n--\n\n"
    "Restore the line table, purity and annotation tables of a freshly unpickled code object.";
inline constexpr const char* kDocDisassemble = "disassemble($self)\n--\n\nPrint bytecode disassembly to stdout.";

// For a class, the signature has to start with the last part of the type's dotted name.
inline constexpr const char* kVMFunctionDoc =
    "VMFunction(code, closure_scope=None, context=None)\n--\n\n"
    "Also captures closure scope for nested functions.";
inline constexpr const char* kDocVmCode = "Compiled bytecode";
inline constexpr const char* kDocFunctionName = "Function name";
inline constexpr const char* kDocClosureScope =
    "Lazy getter: converts native closure to Python ClosureScope on demand.";
inline constexpr const char* kDocFunctionSetstate =
    "__setstate__($self, _state)\n--\n\n"
    "Restore the let-rec self-binding after unpickling: serialization\n"
    "omits it (it would cycle), so named lambdas re-bind themselves here.";

inline constexpr const char* kClosureScopeDoc =
    "ClosureScope(captured, parent=None)\n--\n\n"
    "Scope wrapper for closure capture.\n\n"
    "Provides _resolve() and _set() methods compatible with Scope chain lookup.\n"
    "Falls back to parent scope if name not found in captured values.";
inline constexpr const char* kDocResolve =
    "_resolve($self, name)\n--\n\nResolve a name in the closure scope chain.";
inline constexpr const char* kDocSet = "_set($self, name, value)\n--\n\nSet a name in the closure scope.";

}  // namespace velmor::vm::msg
