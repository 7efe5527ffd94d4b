// The JIT state a VM owns while its JIT is on: the counter of the loops it compiled, the
// current code identity of the recorder and of the compiler, and the tables of compiled loops.
// It is used under the VM's JIT mutex. No code generator is attached yet: a finished trace is
// kept (the last one, for inspection) and reported as not compilable, so every loop runs
// interpreted and the program's result never depends on the JIT.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/jit/hot_counter.h"
#include "core/jit/inliner.h"
#include "core/jit/trace.h"
#include "core/jit/trace_cache.h"
#include "core/vm/name_hash.h"

namespace velmor::jit {

// The native entry of a compiled loop: the slot buffer and a depth of 0; -1 is a failed guard.
using LoopEntry = int64_t (*)(uint64_t* slots, int32_t depth);

enum class CompileOutcome : uint8_t { Compiled, NotCompilable, Failed };

// A compiled function trace: called with a zeroed slot buffer of max(max_slot + 1, the code's
// local count) words whose first words hold the arguments (small integers, unboxed), and 0.
// It returns the result's value word, or -1 when a check failed (the call is then interpreted).
// Before the call, each scope guard's name must still hold its recorded integer, which goes
// into its slot.
struct CompiledFunction {
  LoopEntry entry = nullptr;
  uint64_t max_slot = 0;
  std::vector<ScopeInput> scope_guards;
};

class JitState {
 public:
  // The trace cache's directory comes from the environment now; stale trace files of other
  // formats are removed once per process, by the first JIT state.
  explicit JitState(uint32_t threshold) : counter(threshold) { TraceCache::cleanup_stale_once(trace_cache); }

  HotCounter counter;
  uint64_t recorder_code_id = 0;
  uint64_t compiler_code_id = 0;
  // (code identity, loop head) -> native entry.
  std::unordered_map<std::pair<uint64_t, uint64_t>, LoopEntry, PairHash> compiled_loops;
  // function key ("fn_...") -> compiled function trace.
  std::unordered_map<std::string, CompiledFunction, NameHash, NameEqual> compiled_functions;
  // Pure functions seen called while the JIT is on, for the inliner.
  PureFunctionRegistry pure_functions;
  TraceCache trace_cache;
  std::optional<Trace> last_trace;
  uint64_t traces_finished = 0;
  // Why the last finish_trace that answered Failed failed.
  std::string last_compile_error;

  void set_current_code_id(uint64_t id) { recorder_code_id = compiler_code_id = id; }
  bool has_compiled_loop(uint64_t code_id, uint64_t header) const {
    return compiled_loops.contains(std::pair{code_id, header});
  }
  // Takes a recorded loop or function trace. Without a code generator nothing compiles. (A
  // compiler enters a compiled function trace in `compiled_functions` under its func_id.)
  CompileOutcome finish_trace(Trace trace) {
    ++traces_finished;
    last_trace = std::move(trace);
    return CompileOutcome::NotCompilable;
  }
  const CompiledFunction* find_compiled_function(std::string_view key) const {
    auto it = compiled_functions.find(key);
    return it == compiled_functions.end() || !it->second.entry ? nullptr : &it->second;
  }
  // Compiled loops and compiled functions alike.
  std::size_t compiled_loop_count() const { return compiled_loops.size() + compiled_functions.size(); }
  std::size_t cached_trace_count() const { return trace_cache.count(); }
};

}  // namespace velmor::jit
