// The start of a function's code, shared by both compilers: each parameter gets the next local
// slot in order; a default that is not a plain literal is computed in the callee (the function
// carries the unbound marker as that default, and the code computes the expression when the
// slot still holds the marker); then the parameter's type annotation is checked.
//
// Default expressions belong to the last d parameters before the variadic one (d = their
// number); when there are more expressions than such parameters, expression k belongs to
// parameter k.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/vm/compiler_core.h"

namespace velmor::vm {

// has_expr(k): whether default k is computed in the callee; compile_default(k) compiles it and
// returns a status (the first failure is the result); check(j, slot) emits parameter j's
// annotation check, if it has one.
// `params` holds the names in order (strings or views of them).
template <ConstantTraits Traits, class Names, class HasExpr, class CompileDefault, class Check>
auto emit_function_prologue(CompilerState<Traits>& s, const Names& params, std::size_t default_count,
                            int32_t vararg_idx, HasExpr&& has_expr, CompileDefault&& compile_default, Check&& check)
    -> decltype(compile_default(std::size_t{})) {
  const std::size_t g = vararg_idx >= 0 ? static_cast<std::size_t>(vararg_idx) : params.size();
  const std::size_t d = default_count;
  const std::size_t e = d <= g ? g - d : 0;
  for (std::size_t j = 0; j < params.size(); ++j) {
    const uint64_t slot = declare_local(s, params[j]);
    if (j >= e && j - e < d && has_expr(j - e)) {
      emit(s, OpCode::LoadLocal, slot_arg(slot));
      const uint64_t bound = emit(s, OpCode::JumpIfBound);
      if (auto r = compile_default(j - e); !r) return r;
      emit(s, OpCode::StoreLocal, slot_arg(slot));
      patch_jump(s, bound);
    }
    check(j, slot);
  }
  return {};
}

}  // namespace velmor::vm
