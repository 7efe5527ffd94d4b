// Blocks, conditionals, loops and the early exits of the pure compiler, with the two body rules
// that loops, conditionals and match cases share. Loops leave through Jump, never through the
// VM's Break and Continue opcodes; early exits leave protected regions through
// pure_emit_finally_unwind (exceptions.h). A packed loop argument that would not fit never gets
// cut: the range fast path falls back to the general loop instead.
#pragma once

#include <cstdint>

#include "core/ir/ir.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine {

CompileStatus pure_compile_block(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_if(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_while(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_for(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_break(PureCompiler& c);
CompileStatus pure_compile_continue(PureCompiler& c);
CompileStatus pure_compile_return(PureCompiler& c, const ir::NodeList& operands);

// A body whose value is used: an OpBlock inline (no block marks), a store statement followed by
// nil, anything else as it is.
CompileStatus compile_value_body(PureCompiler& c, const ir::IR& node);
// A body whose value is not used; it leaves nothing on the stack.
CompileStatus compile_discarded_body(PureCompiler& c, const ir::IR& node);
// The slot holding a loop's value, set to nil.
uint64_t declare_loop_accumulator(PureCompiler& c);
// The stores after ForIter for a target that is not a plain name; only tuples of names, star
// pairs and nested tuples can be targets.
CompileStatus compile_for_target(PureCompiler& c, const ir::IR& target);

// Whether running the node may run code that reads module variables from the scope: a call of
// any form, a lambda or function definition, a broadcast or ND operator, or a read of the
// scope itself, found anywhere inside the node.
bool pure_contains_call_or_closure(const ir::IR& node);

}  // namespace velmor::engine
