// compile_ir: the one way a program's IR becomes a runnable CodeObject for the pipeline and the
// REPL. The Python-free pure compiler does the work; its error kinds are turned into the Python
// exceptions callers report ("Compilation error: {}").
//
// The second compiler that takes over for Decimal literals is not part of this build: such a
// program is refused with a NotImplementedError that says so, never compiled wrongly.
#pragma once

#include <tl/expected.hpp>

#include "core/ir/ir.h"
#include "runtime/code/code_object.h"
#include "runtime/value/py_error.h"

namespace velmor::vm {

// Needs the interpreter lock (constants become Python objects). `program` is only read.
tl::expected<CodeRef, PyError> compile_ir(const ir::IR& program);

}  // namespace velmor::vm
