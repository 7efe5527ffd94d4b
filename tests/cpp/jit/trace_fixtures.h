// Traces made by hand for the analysis and code-generation tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/jit/trace.h"
#include "engine/value_word.h"

namespace velmor::jit::test {

// A small integer as its value word.
inline uint64_t box(int64_t v) { return word::encode_small_int(v); }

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
