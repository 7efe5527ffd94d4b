// Traces made by hand for the analysis and code-generation tests.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/jit/backend_abi.h"
#include "core/jit/trace.h"
#include "core/jit/trace_recorder.h"
#include "engine/value_word.h"

namespace velmor::jit::test {

// A small integer as its value word.
inline uint64_t box(int64_t v) { return word::encode_small_int(v); }

inline TraceOp op(TraceOpKind k, uint64_t arg = 0) { return TraceOp::with_arg(k, arg); }

// Runs loop code on `slots` as the runtime does: in a buffer whose word before the slots takes
// the passes the entry completed, which `passes` receives.
inline int64_t run_loop(CompiledFn fn, std::vector<uint64_t>& slots, uint64_t* passes = nullptr) {
  std::vector<uint64_t> words(slots.size() + 1, ~uint64_t{0});
  std::copy(slots.begin(), slots.end(), words.begin() + 1);
  const int64_t result = fn(words.data() + 1, 0);
  std::copy(words.begin() + 1, words.end(), slots.begin());
  if (passes) *passes = words[0];
  return result;
}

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

// The recorded pass of `for i in range(n) { k = i  while k { k = k - 1  t = t + 1 } }` over the
// slots i (0), n (1), k (2) and t (3), fed to the recorder the way the dispatch loop feeds it,
// one instruction at a time, at this bytecode:
//    0 ForRangeInt i < n (exit 15)    5 LoadLocal k        9 LoadLocal t     13 Jump 3
//    1 LoadLocal i                    6 LoadConst 1       10 LoadConst 1     14 ForRangeStep +1 to 0
//    2 StoreLocal k                   7 Sub               11 Add
//    3 LoadLocal k                    8 StoreLocal k      12 StoreLocal t
//    4 JumpIfFalse 14
// The pass starts with i = `i` (below n = 100); the recorder is left finished.
inline Trace nested_loop_pass(TraceRecorder& r, int64_t i) {
  using vm::OpCode;
  r.start_loop(0, 4);
  r.loop_start = 0;
  r.loop_end = 15;
  r.record_instruction(OpCode::ForRangeInt, (0u << 24) | (1u << 16) | 15, true, 0);
  r.record_instruction(OpCode::LoadLocal, 0, true, 1);
  r.record_instruction(OpCode::StoreLocal, 2, true, 2);
  for (int64_t k = i;; --k) {
    r.record_instruction(OpCode::LoadLocal, 2, true, 3);
    r.record_branch_guard(k == 0, true, 4);
    if (k == 0) break;
    r.record_instruction(OpCode::LoadLocal, 2, true, 5);
    r.push_const_int(1, 6);
    r.record_instruction(OpCode::Sub, 0, true, 7);
    r.record_instruction(OpCode::StoreLocal, 2, true, 8);
    r.record_instruction(OpCode::LoadLocal, 3, true, 9);
    r.push_const_int(1, 10);
    r.record_instruction(OpCode::Add, 0, true, 11);
    r.record_instruction(OpCode::StoreLocal, 3, true, 12);
    r.record_instruction(OpCode::Jump, 3, true, 13);
  }
  r.record_instruction(OpCode::ForRangeStep, (0u << 24) | (1u << 16) | 0, true, 14);
  return *r.finish();
}

}  // namespace velmor::jit::test
