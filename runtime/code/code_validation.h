// Validation of code that arrives from Python (the CodeObject constructor, unpickling, objects
// that merely carry the attributes of one). The VM trusts every index in a record; a record
// built by hand could hold any number, so before such a record can run, every constant, name,
// local, pattern and annotation-table index, every jump target and slot, and the parameter
// layout against nlocals are checked here, and that no loop can grow a frame's operand stack,
// blocks or handler records without bound (core/vm/stack_depth.h). Compiled code never fails these checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "runtime/code/code_object.h"
#include "runtime/value/py_error.h"

namespace velmor::vm {

// More local slots than any compiled function has; a bigger nlocals is refused rather than
// allocated on every call.
inline constexpr uint64_t kMaxCodeLocals = uint64_t{1} << 20;

enum class OperandCheck : uint8_t {
  All,
  // Everything but the operands of CheckUnion, CheckComposite and CheckGeneric.
  WithoutAnnotationTables,
  // Only those operands.
  AnnotationTablesOnly,
};

// Nothing when the record is sound, else what is wrong with it.
std::optional<std::string> validate_code(const CodeObject& code, OperandCheck check = OperandCheck::All);
// Whether any type-check operand points outside its table.
bool annotation_operands_fit(const CodeObject& code);
// The ValueError "invalid code object '<name>': <detail>".
PyError invalid_code_error(const CodeObject& code, const std::string& detail);

}  // namespace velmor::vm
