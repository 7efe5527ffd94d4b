// Traces made by hand for the analysis and code-generation tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/jit/trace.h"

namespace velmor::jit::test {

inline TraceOp op(TraceOpKind k, uint64_t arg = 0) { return TraceOp::with_arg(k, arg); }

// A trace over 8 slots whose op i came from pc i; a function trace takes one parameter.
inline Trace trace_of(std::vector<TraceOp> ops, std::vector<uint64_t> locals, TraceKind kind = TraceKind::Loop,
                      std::string func_id = "fn_0000000000000001") {
  Trace t;
  t.kind = kind;
  t.ops = std::move(ops);
  for (std::size_t i = 0; i < t.ops.size(); ++i) t.pcs.push_back(i);
  t.locals = std::move(locals);
  t.num_locals = 8;
  t.iterations = 1;
  if (kind == TraceKind::Function) {
    t.func_id = std::move(func_id);
    t.num_params = 1;
  }
  return t;
}

}  // namespace velmor::jit::test
