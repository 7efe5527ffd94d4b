// Function definitions and lambdas, written once for both compilers (construct_ops.h). The
// function's code is compiled by the reader's function_constant (each compiler keeps nested
// code its own way: an entry of the program's function list, or a code-object constant) and
// becomes a function value at run time with MakeFunction; closures capture by name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/vm/compiler_core.h"
#include "core/vm/function_prologue.h"
#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

// One function body in the state begin_function prepares: parameters in slots 0, 1, …, the
// callee-side defaults and annotation checks (vm::emit_function_prologue), the body's value,
// Return 0. The count of nodes being compiled carries on from the enclosing code, so that the
// nesting limit holds through nested functions. Request: params, defaults, default_exprs (one
// per default, set where the default is computed in the callee), vararg_idx, name, depth,
// position; the reader gives its body and each parameter's annotation.
template <class C, class Request>
auto compile_function_body(C& c, Request&& request) {
  using Result = ResultOf<C, decltype(Ops<C>::finish_function(c))>;
  // Every path returns `code`, so the record is filled where the caller receives it (a record
  // returned by value is some 400 bytes of tables, moved and then destroyed).
  Result code(tl::in_place);
  auto compile = [&]() -> StatusOf<C> {
    if (request.depth + 1 > kMaxFunctionDepth)
      return fail<C>(CompileErrorKind::RecursionError, msg::kFunctionsTooDeep, kMaxFunctionDepth);
    auto& s = Ops<C>::state(c);
    Ops<C>::begin_function(c);
    s.name = std::move(request.name);
    s.current_position = request.position;
    s.nargs = request.params.size();
    s.defaults = std::move(request.defaults);
    s.in_function = true;
    s.depth = request.depth + 1;

    auto prologue = vm::emit_function_prologue(
        s, request.params, request.default_exprs.size(), request.vararg_idx,
        [&](size_t k) { return static_cast<bool>(request.default_exprs[k]); },
        [&](size_t k) { return Ops<C>::compile_node(c, *request.default_exprs[k]); },
        [&](size_t j, uint64_t slot) {
          const vm::TypeAnnotation* annotation = Ops<C>::parameter_annotation(request, j);
          if (!annotation) return;
          vm::emit(s, vm::OpCode::LoadLocal, vm::slot_arg(slot));
          vm::emit_type_check(s, *annotation);
          vm::emit(s, vm::OpCode::StoreLocal, vm::slot_arg(slot));
        });
    if (!prologue) return pass(std::move(prologue.error()));
    if (const NodeOf<C>* body = Ops<C>::function_body(request)) {
      if (auto r = compile_valued(c, *body); !r) return pass(std::move(r.error()));
    } else {
      emit_nil(c);
    }
    vm::emit(s, vm::OpCode::Return);
    Ops<C>::finish_function_into(c, *code);
    code->vararg_idx = request.vararg_idx;
    return {};
  };
  if (auto r = compile(); !r) code = tl::unexpected(std::move(r.error()));
  return code;
}

// LoadConst of the function's code and MakeFunction, named or anonymous.
template <class C>
StatusOf<C> emit_make_function(C& c, uint32_t code_constant, std::optional<std::string_view> name) {
  auto& s = Ops<C>::state(c);
  vm::emit(s, vm::OpCode::LoadConst, code_constant);
  std::optional<uint64_t> name_index;
  if (name) name_index = vm::intern_name(s, *name);
  auto arg = vm::args::make_function(name_index);
  if (!arg) return fail<C>(Ops<C>::kMakeFunctionLimitKind, msg::kTooManyNames, name_index.value_or(0));
  vm::emit(s, vm::OpCode::MakeFunction, *arg);
  return {};
}

// FnDef [name, params, body]: defines the function and binds it to its name ("<fn>" when the
// name operand is none); leaves nothing on the stack.
template <class C>
StatusOf<C> compile_fn_def(C& c, const NodesOf<C>& operands) {
  if (auto r = Ops<C>::require_function_operands(ir::IROpCode::FnDef, 3, operands.size()); !r) return r;
  const std::string name(Ops<C>::name(operands[0]).value_or("<fn>"));
  auto k = Ops<C>::function_constant(c, operands[1], operands[2], name, false);
  if (!k) return pass(std::move(k.error()));
  if (auto r = emit_make_function(c, *k, name); !r) return r;
  vm::store_name(Ops<C>::state(c), name);
  return {};
}

// OpLambda [params, body]: the function value, named by the assignment that stores it.
template <class C>
StatusOf<C> compile_lambda(C& c, const NodesOf<C>& operands) {
  auto& s = Ops<C>::state(c);
  // Taken here, so that lambdas inside this one do not inherit them.
  std::optional<std::string> name = std::exchange(s.pending_lambda_name, std::nullopt);
  const bool is_pure = std::exchange(s.pure_lambda, false);
  if (auto r = Ops<C>::require_function_operands(ir::IROpCode::OpLambda, 2, operands.size()); !r) return r;
  auto k = Ops<C>::function_constant(c, operands[0], operands[1], name.value_or("<lambda>"), is_pure);
  if (!k) return pass(std::move(k.error()));
  return emit_make_function(c, *k, name ? std::optional<std::string_view>(*name) : std::nullopt);
}

}  // namespace velmor::engine::constructs
