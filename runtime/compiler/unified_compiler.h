// The unified compiler: the second bytecode compiler, which holds its constants as Value words
// (Python objects among them) and reads either node source (compiler_input.h). compile_ir
// runs the Python-free pure compiler first and comes here only for what that cannot represent
// (a Decimal literal). The first error ends a compilation; the state keeps the partial work
// until the next reset. Needs the interpreter lock.
//
// Every construct is compiled by the one template of engine/compiler/construct_*.h over this
// compiler's reader (unified_construct_ops.h): statements and control flow, exceptions,
// assignment and destructuring, match, calls and displays, functions and closures, struct,
// trait, enum and union definitions, ND operators, broadcast and f-strings. What is its own is
// the reading of Python objects, Decimal and other Python constants, Python pattern objects and
// the Python class Compiler (py_compiler.cpp).
//
// It refuses, and only these, with the first error ending the compilation:
//   - the IR opcode PushPeek: NotImplementedError "UnifiedCompiler: cannot compile IR opcode: {}";
//   - a Python Op whose opcode number is no IR opcode: ValueError "Invalid IR opcode: {}";
//   - a star argument ["*", xs] in a call: NotImplementedError "UnifiedCompiler: star arguments
//     in calls are not supported yet";
//   - a destructuring target that is not built of names, target sequences and star pairs (an IR
//     List among them): RuntimeError "Unsupported complex assignment pattern in VM compiler";
//   - a case pattern the VM cannot match (a Python enum pattern, a Python literal pattern that
//     holds an Op or a value with no constant form, a node that is no pattern): RuntimeError
//     "unsupported match pattern"; an IR literal pattern that is no constant: SyntaxError
//     "unsupported literal pattern: {} (a pattern literal must be a constant)";
//   - an IR for-loop target element that is no name, tuple or star pair: SyntaxError "cannot
//     assign to {} in a for-loop target";
//   - a packed instruction argument that does not fit and has no general form (locals, names,
//     keyword and positional counts, targets around a star): SyntaxError, or ValueError for the
//     name index of MakeFunction, with the texts of engine/compiler/compiler_messages.h;
//   - nesting deeper than the pure compiler's limits (nodes, functions): RecursionError.
// Malformed operands (too few, wrong shapes) fail with the errors of the construct's reader.
#pragma once

#include <Python.h>

#include "core/ir/ir.h"
#include "runtime/code/code_object.h"
#include "runtime/compiler/compiler_input.h"
#include "runtime/compiler/literal_constants.h"

namespace velmor::compiler {

using Status = tl::expected<void, vm::PyError>;

struct UnifiedCompiler {
  UnifiedState state;
};

UnifiedCompiler new_unified_compiler();
void reset_compiler_state(UnifiedState& state);

// Module code ending in Halt 0.
Read<vm::CodeObject> compile_module(UnifiedCompiler& compiler, const NodeRef& node);

// The pure compiler first; the unified compiler for a program it reports an unsupported literal
// in. `program` is only read; `may_hold_decimal` is the semantic stage's finding, when it ran.
Read<vm::CodeRef> compile_program(UnifiedCompiler& compiler, const ir::IR& program, bool may_hold_decimal = true);

// Construct compilers (unified_compiler.cpp, compile_expr.cpp).
Status compile_node(UnifiedState& s, const NodeRef& node);
Status compile_py_op(UnifiedState& s, PyObject* op);
Status dispatch_op(UnifiedState& s, ir::IROpCode opcode, const std::vector<NodeRef>& operands, const KwargsRef& kwargs,
                   bool tail);
Status compile_statements(UnifiedState& s, const std::vector<NodeRef>& statements);
Status compile_ir_node(UnifiedState& s, const ir::IR& node);
Status compile_py_node(UnifiedState& s, PyObject* object);
Status compile_binary(UnifiedState& s, vm::OpCode op, const std::vector<NodeRef>& operands);
Status compile_unary(UnifiedState& s, vm::OpCode op, const std::vector<NodeRef>& operands);
Status compile_short_circuit(UnifiedState& s, ir::IROpCode which, const std::vector<NodeRef>& operands);
Status compile_access(UnifiedState& s, ir::IROpCode which, const std::vector<NodeRef>& operands);
Status compile_assignment(UnifiedState& s, const std::vector<NodeRef>& operands, const KwargsRef& kwargs);
void emit_type_check(UnifiedState& s, const vm::TypeAnnotation& annotation);
Status compile_call(UnifiedState& s, const NodeRef& callee, const std::vector<NodeRef>& args, const KwargsRef& kwargs,
                    bool tail);
Status compile_call_op(UnifiedState& s, const std::vector<NodeRef>& operands, const KwargsRef& kwargs, bool tail);
Status compile_display(UnifiedState& s, ir::IROpCode which, const std::vector<NodeRef>& elements);
Status compile_check_return(UnifiedState& s, const std::vector<NodeRef>& operands);

// An error of the given class as a result.
tl::unexpected<vm::PyError> compile_error(PyObject* type, const std::string& text);

}  // namespace velmor::compiler
