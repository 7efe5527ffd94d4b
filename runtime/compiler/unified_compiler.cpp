// The driver of the unified compiler: state lifecycle, the module entry, the choice between the
// two node sources, the reading of a Python Op, the dispatcher from IR opcodes to constructs,
// and the statement sequence rule.
#include "runtime/compiler/unified_compiler.h"

#include <fmt/format.h>

#include "core/vm/compiler_state_mark.h"
#include "engine/compiler/compile_error.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/pure_compiler.h"
#include "runtime/code/code_object_conversion.h"
#include "runtime/code/py_code_object.h"
#include "runtime/compiler/compile_functions.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/op_object.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;
using vm::OpCode;
using vm::PyError;

// Sets the Python exception and takes it straight back, so the error travels in the result and not
// as a pending exception. The returned type converts to a failed Status or Read of whatever type
// the caller returns.
tl::unexpected<PyError> compile_error(PyObject* type, const std::string& text) {
  vm::set_error_text(type, text);
  return tl::unexpected(PyError::fetch());
}

UnifiedCompiler new_unified_compiler() { return UnifiedCompiler{}; }

// Besides the tables, this clears the marks meant for a lambda still to come, which a compilation
// that failed halfway could leave set for the next one. A nested function resets its state through
// here too; begin_function saves nesting before the call and puts it back, so the depth limit
// counts across functions.
void reset_compiler_state(UnifiedState& s) {
  vm::reset_compiler_tables(s);
  s.finally_stack.clear();
  s.nesting = 0;
  s.pending_lambda_name.reset();
  s.pure_lambda = false;
}

// Resets on entry, not on exit, so after an error the partial work stays in the state until the
// next call. Halt is emitted after the whole tree, just before the tables are made into the code
// object.
Read<vm::CodeObject> compile_module(UnifiedCompiler& compiler, const NodeRef& node) {
  UnifiedState& s = compiler.state;
  reset_compiler_state(s);
  if (auto compiled = compile_node(s, node); !compiled) return tl::unexpected(std::move(compiled.error()));
  vm::emit(s, OpCode::Halt, 0);
  return vm::CodeObject(vm::finish_code_object(s));
}

// Tries the pure compiler and goes on to the unified one only for an unsupported literal. Any
// other error is final and becomes a Python exception of the matching class.
Read<vm::CodeRef> compile_program(UnifiedCompiler& compiler, const IR& program, bool may_hold_decimal) {
  using engine::CompileErrorKind;
  engine::PureCompileOutput output;
  {
    // The pure compiler and its result live only in this block; the output is moved out before
    // they are destroyed.
    engine::PureCompiler pure = engine::new_pure_compiler();
    auto compiled = engine::pure_compile_program(pure, program, may_hold_decimal);
    if (!compiled) {
      const engine::CompileError& error = compiled.error();
      switch (error.kind) {
        case CompileErrorKind::UnsupportedLiteral: {
          // The whole program is compiled again from its root. Nothing of the pure compiler's
          // partial work is carried over.
          auto code = compile_module(compiler, NodeRef::of(program));
          if (!code) return tl::unexpected(std::move(code.error()));
          return vm::share_code_object(std::move(*code));
        }
        case CompileErrorKind::NotImplemented: return compile_error(PyExc_NotImplementedError, error.message);
        case CompileErrorKind::RecursionError: return compile_error(PyExc_RecursionError, error.message);
        // The remaining kinds become a SyntaxError with the full to_string text, where the two
        // cases above pass the bare message.
        default: return compile_error(PyExc_SyntaxError, error.to_string());
      }
    }
    output = std::move(*compiled);
  }
  auto record = vm::code_object_to_python(std::move(output));
  if (!record) return tl::unexpected(std::move(record.error()));
  return vm::share_code_object(std::move(*record));
}

Status compile_node(UnifiedState& s, const NodeRef& node) {
  return node.is_ir() ? compile_ir_node(s, node.ir()) : compile_py_node(s, node.py());
}

// The cast is unchecked, so the caller must already know that the object is an Op. The fields are
// checked here before dispatch_op sees them, since they come from a Python object.
Status compile_py_op(UnifiedState& s, PyObject* object) {
  auto* op = reinterpret_cast<ir::OpObject*>(object);
  // A negative start_byte means no position: the instructions then keep the position of the node
  // compiled before.
  if (op->start_byte >= 0) s.current_position = static_cast<uint32_t>(op->start_byte);
  // The reference keeps the dict alive until dispatch_op returns, even if the Op's field is
  // replaced meanwhile. A null field is read as None and so fails the dict test below.
  vm::PyRef kwargs = vm::PyRef::borrow(op->kwargs ? op->kwargs : Py_None);
  if (!PyDict_Check(kwargs.get()))
    return compile_error(PyExc_TypeError, fmt::format(msg::kExpectedDict, Py_TYPE(kwargs.get())->tp_name));
  // The range test must come before the cast, because dispatch_op turns a number it has no case
  // for into a VM instruction of the same number.
  if (op->ident < 1 || op->ident > ir::kIROpCodeCount)
    return compile_error(PyExc_ValueError, fmt::format(msg::kInvalidIrOpcode, op->ident));
  const auto opcode = static_cast<IROpCode>(op->ident);
  const bool tail = op->tail;
  auto operands = node_children(NodeRef::borrowing(object));
  if (!operands) return tl::unexpected(std::move(operands.error()));
  return dispatch_op(s, opcode, *operands, KwargsRef::of_dict(kwargs.get()), tail);
}

namespace unified_compiler_detail {

Status not_built(IROpCode opcode) {
  return compile_error(PyExc_NotImplementedError, fmt::format(msg::kCannotCompileOpcode, ir::ir_opcode_name(opcode)));
}

}  // namespace unified_compiler_detail

using namespace unified_compiler_detail;

Status compile_statements(UnifiedState& s, const std::vector<NodeRef>& statements) {
  return engine::constructs::compile_statements(s, statements);
}

// Picks the construct compiler for one opcode. Operands arrive uncompiled, and the construct
// compiles them, in its own order, by coming back through compile_node. The keyword arguments
// reach only SetLocals and Call, and tail only Call; other opcodes ignore them.
Status dispatch_op(UnifiedState& s, IROpCode opcode, const std::vector<NodeRef>& operands, const KwargsRef& kwargs,
                   bool tail) {
  // Statement opcodes are tried first. An empty result means the opcode is no statement and the
  // switch decides; a present one is final, whether success or error.
  if (auto handled = dispatch_statement(s, opcode, operands)) return std::move(*handled);
  const int n = static_cast<int>(opcode);
  switch (opcode) {
    case IROpCode::Neg:
    case IROpCode::Pos:
    case IROpCode::Not:
    // The cast relies on the unary operators having the same numbers in the IR and in the VM, so
    // the two enums must be changed together.
    case IROpCode::BNot: return compile_unary(s, static_cast<OpCode>(n), operands);
    case IROpCode::GetAttr:
    case IROpCode::SetAttr:
    case IROpCode::GetItem:
    case IROpCode::SetItem:
    case IROpCode::Slice:
    case IROpCode::SetLiteral: return compile_access(s, opcode, operands);
    case IROpCode::NdEmptyTopos: vm::emit(s, OpCode::NdEmptyTopos, 0); return {};
    case IROpCode::Nop: vm::emit(s, OpCode::Nop, 0); return {};
    case IROpCode::Breakpoint:
      vm::emit(s, OpCode::Breakpoint, 0);
      // The nil constant serves as the value of the breakpoint expression.
      vm::emit(s, OpCode::LoadConst, vm::nil_constant(s));
      return {};
    // Both divisions share the one VM instruction Div.
    case IROpCode::Div:
    case IROpCode::TrueDiv: return compile_binary(s, OpCode::Div, operands);
    case IROpCode::And:
    case IROpCode::Or:
    case IROpCode::NullCoalesce: return compile_short_circuit(s, opcode, operands);
    case IROpCode::In: return compile_binary(s, OpCode::In, operands);
    case IROpCode::NotIn: return compile_binary(s, OpCode::NotIn, operands);
    case IROpCode::Is: return compile_binary(s, OpCode::Is, operands);
    case IROpCode::IsNot: return compile_binary(s, OpCode::IsNot, operands);
    // Push has no instruction of its own: compiling the operand already leaves its value on the
    // stack. Without an operand nothing is emitted.
    case IROpCode::Push:
      if (!operands.empty()) return compile_node(s, operands[0]);
      return {};
    case IROpCode::Pop: vm::emit(s, OpCode::PopTop, 0); return {};
    case IROpCode::ExcInfo: vm::emit(s, OpCode::LoadException, 1); return {};
    case IROpCode::SetLocals: return compile_assignment(s, operands, kwargs);
    case IROpCode::Pragma: vm::emit(s, OpCode::LoadConst, vm::nil_constant(s)); return {};
    case IROpCode::TypeOf:
      // Without an operand only the instruction is emitted, so it works on what is already on the
      // stack.
      if (!operands.empty()) {
        if (auto compiled = compile_node(s, operands[0]); !compiled) return compiled;
      }
      vm::emit(s, OpCode::TypeOf, 0);
      return {};
    case IROpCode::Globals: vm::emit(s, OpCode::Globals, 0); return {};
    case IROpCode::Locals:
      vm::emit(s, OpCode::Locals, 0);
      s.closure_reads.all = true;  // every name of its scope chain shows in the dict
      return {};
    // The typed arithmetic is mapped by name, so these opcodes do not depend on equal numbers in
    // the two enums as the default case does.
    case IROpCode::AddInt: return compile_binary(s, OpCode::AddInt, operands);
    case IROpCode::AddFloat: return compile_binary(s, OpCode::AddFloat, operands);
    case IROpCode::SubInt: return compile_binary(s, OpCode::SubInt, operands);
    case IROpCode::SubFloat: return compile_binary(s, OpCode::SubFloat, operands);
    case IROpCode::MulInt: return compile_binary(s, OpCode::MulInt, operands);
    case IROpCode::MulFloat: return compile_binary(s, OpCode::MulFloat, operands);
    case IROpCode::DivFloat: return compile_binary(s, OpCode::DivFloat, operands);
    case IROpCode::Call: return compile_call_op(s, operands, kwargs, tail);
    case IROpCode::ListLiteral:
    case IROpCode::TupleLiteral:
    case IROpCode::DictLiteral: return compile_display(s, opcode, operands);
    case IROpCode::CheckReturn: return compile_check_return(s, operands);
    case IROpCode::OpLambda: return compile_lambda(s, operands);
    case IROpCode::FnDef: return compile_fn_def(s, operands);
    case IROpCode::OpStruct: return compile_struct(s, operands);
    case IROpCode::TraitDef: return compile_trait_def(s, operands);
    case IROpCode::EnumDef: return compile_enum(s, operands);
    case IROpCode::UnionDef: return compile_union(s, operands);
    case IROpCode::Fstring: return compile_fstring(s, operands);
    case IROpCode::Broadcast: return compile_broadcast(s, operands);
    case IROpCode::NdRecursion: return compile_nd_operator(s, OpCode::NdRecursion, operands);
    case IROpCode::NdMap: return compile_nd_operator(s, OpCode::NdMap, operands);
    // The statement opcodes get here only if dispatch_statement left them unhandled. Listing them
    // keeps them out of the default case, which would emit each as the binary instruction of its
    // number.
    case IROpCode::OpBlock:
    case IROpCode::OpIf:
    case IROpCode::OpWhile:
    case IROpCode::OpReturn:
    case IROpCode::OpBreak:
    case IROpCode::OpContinue:
    case IROpCode::OpFor:
    case IROpCode::OpMatch:
    case IROpCode::OpTry:
    case IROpCode::OpRaise:
    case IROpCode::PushPeek: return not_built(opcode);
    // A new IR opcode without a case above lands here and is compiled as a binary operator, with
    // no error for the missing case.
    default:
      // Add 1 ... RShift 21 but the unary ones: the binary instruction of the same number.
      return compile_binary(s, static_cast<OpCode>(n), operands);
  }
}

}  // namespace velmor::compiler
