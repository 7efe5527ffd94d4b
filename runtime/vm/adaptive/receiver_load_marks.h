// The receiver's load of a method call whose site adapted to a receiver the fused `d.get(k)`
// read can never answer. The load of `r.m(a)` or `r.m(a, b)` (r a local, the arguments loads)
// is marked for that read, which looks at the call's name and receiver on every run; once the
// call's site has settled on a struct type, or on a built-in receiver for another name than
// `get`, the mark only costs the load its tests: the load becomes a plain one again, in the
// VM's copy only. A site of the name `get` keeps it (a dict may come there yet).
#pragma once

#include <cstddef>
#include <string>

#include "runtime/code/code_object.h"

namespace velmor::vm::adaptive {

inline void unmark_receiver_load(const CodeObject& code, std::size_t at, std::size_t argc, const std::string& name) {
  if (name == "get" || argc == 0 || argc > 2 || at < argc + 1) return;
  const std::size_t load = at - argc - 1;
  for (std::size_t k = load + 1; k < at; ++k)
    if (code.bytecode[k].op != OpCode::LoadLocal && code.bytecode[k].op != OpCode::LoadConst) return;
  if (code.bytecode[load].op == OpCode::LoadLocal && code.run_bytecode.get()[load].op == OpCode::ItemOfLocal)
    code.run_bytecode.rewrite(load, OpCode::LoadLocal);
}

}  // namespace velmor::vm::adaptive
