// The JIT state a VM owns while its JIT is on: the counter of the loops it compiled, the
// current code identity of the recorder and of the compiler, and the tables of compiled loops.
// It is used under the VM's JIT mutex. No code generator is attached yet: a finished trace is
// kept (the last one, for inspection) and reported as not compilable, so every loop runs
// interpreted and the program's result never depends on the JIT.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <unordered_map>

#include "core/jit/hot_counter.h"
#include "core/jit/trace.h"

namespace velmor::jit {

// The native entry of a compiled loop: the slot buffer and a depth of 0; -1 is a failed guard.
using LoopEntry = int64_t (*)(uint64_t* slots, int32_t depth);

enum class CompileOutcome : uint8_t { Compiled, NotCompilable, Failed };

class JitState {
 public:
  explicit JitState(uint32_t threshold) : counter(threshold) {}

  HotCounter counter;
  uint64_t recorder_code_id = 0;
  uint64_t compiler_code_id = 0;
  // (code identity, loop head) -> native entry.
  std::unordered_map<std::pair<uint64_t, uint64_t>, LoopEntry, PairHash> compiled_loops;
  std::optional<Trace> last_trace;
  uint64_t traces_finished = 0;

  void set_current_code_id(uint64_t id) { recorder_code_id = compiler_code_id = id; }
  bool has_compiled_loop(uint64_t code_id, uint64_t header) const {
    return compiled_loops.contains(std::pair{code_id, header});
  }
  // Takes a recorded loop or function trace. Without a code generator nothing compiles.
  CompileOutcome finish_trace(Trace trace) {
    ++traces_finished;
    last_trace = std::move(trace);
    return CompileOutcome::NotCompilable;
  }
  std::size_t compiled_loop_count() const { return compiled_loops.size(); }
  // Traces in the on-disk trace cache: there is no cache yet.
  std::size_t cached_trace_count() const { return 0; }
};

}  // namespace velmor::jit
