// The text listing of a code object that CodeObject.disassemble prints: header, locals, one
// line per instruction (with the name, local or constant an operand designates) and the
// constant pool. It goes to the process's standard output file itself, not to sys.stdout, so
// it shows even when Python's stream is redirected.
#pragma once

#include <string>

#include <tl/expected.hpp>

#include "runtime/code/code_object.h"
#include "runtime/value/py_error.h"

namespace velmor::vm {

// Constants are shown through Python's str() of their object; its error ends the listing.
tl::expected<std::string, PyError> disassemble_code(const CodeObject& code);
// Writes all of the text to file descriptor 1 (retrying short writes).
void write_to_stdout_fd(const std::string& text);

}  // namespace velmor::vm
