// The pure compiler's expression constructs: operators, short-circuit operators, attribute and
// item access, slices, collection displays, f-strings, broadcast and ND operators, and the type
// checks of annotations. Each compiles its operands through the dispatcher and leaves exactly
// one value on the stack, except SetAttr and SetItem, which leave none.
#pragma once

#include "core/ir/ir.h"
#include "core/vm/opcode.h"
#include "core/vm/type_annotation.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/pure_compiler.h"

namespace velmor::engine {

CompileStatus pure_compile_binary(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands);
CompileStatus pure_compile_unary(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands);
CompileStatus pure_compile_and(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_or(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_null_coalesce(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_getattr(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_setattr(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_getitem(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_setitem(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_slice_op(PureCompiler& c, const ir::NodeList& operands);
// op: BuildList, BuildTuple or BuildSet.
CompileStatus pure_compile_collection(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands);
CompileStatus pure_compile_dict_literal(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_fstring(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_broadcast_op(PureCompiler& c, const ir::NodeList& operands);
CompileStatus pure_compile_broadcast_node(PureCompiler& c, const ir::BroadcastNode& node);
// op: NdRecursion or NdMap.
CompileStatus pure_compile_nd(PureCompiler& c, vm::OpCode op, const ir::NodeList& operands);
CompileStatus pure_compile_check_return(PureCompiler& c, const ir::NodeList& operands);
// The check of one annotation; the checked value stays on the stack. Unknown emits nothing.
void emit_type_check(PureCompiler& c, const vm::TypeAnnotation& annotation);

}  // namespace velmor::engine
