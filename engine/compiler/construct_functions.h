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
#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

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
