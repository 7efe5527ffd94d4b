// Calls, written once for both compilers (construct_ops.h). The argument packing of the call
// instructions is the contract with the VM: CallKw holds the keyword count in bits 0-7 and the
// positional count above it; CallMethod the positional count in bits 0-15 and the method name's
// index above it. A packed field that would not fit takes the general form or is refused,
// never cut.
//
// The reader says what a call's keywords are (keyword_count; compile_keywords compiles their
// values in order and gives the constant of their names), how an argument compiles
// (compile_argument: the pure compiler refuses a star argument), and whether the callee is
// obj.name (method_call_parts).
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vm/compiler_core.h"
#include "core/vm/instruction_args.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

template <class C, class Args>
StatusOf<C> compile_arguments(C& c, const Args& args) {
  for (const auto& arg : args)
    if (auto r = Ops<C>::compile_argument(c, arg); !r) return r;
  return {};
}

template <class C, class Args>
StatusOf<C> compile_call(C& c, const NodeOf<C>& callee, const Args& args, const typename Ops<C>::Kwargs& kwargs,
                         bool tail) {
  auto& s = Ops<C>::state(c);
  const size_t n = args.size();
  const size_t k = Ops<C>::keyword_count(kwargs);

  // obj.m(…): the receiver and the arguments, and the method called by name. The method form
  // holds the positional count in 16 bits: a longer call takes the plain form.
  if (!tail && k == 0 && n <= 0xFFFF) {
    if (auto parts = Ops<C>::method_call_parts(callee)) {
      if (auto r = Ops<C>::compile_node(c, node_of(parts->first)); !r) return r;
      if (auto r = compile_arguments(c, args); !r) return r;
      const uint32_t name_index = vm::intern_name(s, parts->second);
      auto arg = vm::args::call_method(n, name_index);
      if (!arg) return fail<C>(CompileErrorKind::SyntaxError, msg::kTooManyNamesForMethodCall, name_index);
      vm::emit(s, vm::OpCode::CallMethod, *arg);
      return {};
    }
  }

  if (k > 0) {
    if (k > 0xFF) return fail<C>(CompileErrorKind::SyntaxError, msg::kTooManyKeywordArguments, k);
    if (n > 0xFFFFFF) return fail<C>(CompileErrorKind::SyntaxError, msg::kTooManyPositionalArguments, n);
  }
  if (auto r = Ops<C>::compile_node(c, callee); !r) return r;
  if (auto r = compile_arguments(c, args); !r) return r;
  if (k == 0) {
    vm::emit(s, tail ? vm::OpCode::TailCall : vm::OpCode::Call, static_cast<uint32_t>(n));
    return {};
  }
  // A call with keywords is never a tail call.
  auto names = Ops<C>::compile_keywords(c, kwargs);
  if (!names) return pass(std::move(names.error()));
  vm::emit(s, vm::OpCode::LoadConst, *names);
  vm::emit(s, vm::OpCode::CallKw, *vm::args::call_kw(n, k));
  return {};
}

}  // namespace velmor::engine::constructs
