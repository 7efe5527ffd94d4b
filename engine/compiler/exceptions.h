// try/except/finally and raise in the pure compiler, and the unwinding that return, break and
// continue emit to leave the protected regions they jump out of. The regions being compiled
// are the entries of PureCompiler::finally_stack; every routine here leaves that stack as it
// found it, on success and on error.
#pragma once

#include <cstddef>

#include "core/ir/ir.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine {

CompileStatus pure_compile_try(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_raise(PureCompiler& c, const ir::NodeList& operands);
// Emits the exit code of every finally_stack entry at index >= depth, innermost first; each
// finally body is compiled with its own entry and everything inside it off the stack.
CompileStatus pure_emit_finally_unwind(PureCompiler& c, size_t depth);

}  // namespace velmor::engine
