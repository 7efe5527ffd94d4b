// The JIT state a VM owns while its JIT is on: the counter of the loops it compiled, the
// current code identity, the native code generator (loaded on the first compilation) and the
// compiled loops and functions with everything the VM checks before it enters them. It is used
// under the VM's JIT mutex; compiled code runs while the VM holds it.
//
// The driver takes a finished trace: it inlines the pure calls of a copy, refuses what the
// analysis refuses, gives the rest to the code generator (whose machine code the code cache
// keeps on disk), and registers the code under (code identity, header pc) for a loop or under
// the function identity for a function. The code generator runs either at once on the calling
// thread or, in the background, on the compile worker (compile_worker.h): the trace is then
// queued and its code installed when the state next collects finished jobs, while the loop or
// function keeps running interpreted. A compiled loop's trace goes to the trace cache,
// from which a later process compiles the loop as soon as it reaches it. Nothing here reports:
// the texts of a refusal are handed back for the VM's trace mode.
#pragma once

#include <cstdint>
#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/jit/code_cache.h"
#include "core/jit/code_entry.h"
#include "core/jit/compile_worker.h"
#include "core/jit/codegen_backend.h"
#include "core/jit/hot_counter.h"
#include "core/jit/inliner.h"
#include "core/jit/loop_heads.h"
#include "core/jit/trace.h"
#include "core/jit/trace_analysis.h"
#include "core/jit/trace_cache.h"
#include "core/vm/name_hash.h"

namespace velmor::jit {

// The native entry of a compiled loop: the slot buffer and a depth of 0; -1 is a side exit.
using LoopEntry = CompiledFn;

// Queued: handed to the compile worker (the code is installed when it is collected).
enum class CompileOutcome : uint8_t { Compiled, NotCompilable, Failed, Queued };

// A scope name the compiled loop writes: on entry its current value (a small integer, or a
// float for a float slot) goes into its slot; when the code leaves, a changed value is stored
// back through the VM's own scope store.
struct CarriedName {
  std::string name;
  uint64_t slot = 0;
  bool is_float = false;
  friend bool operator==(const CarriedName&, const CarriedName&) = default;
};

// A compiled loop and what must hold before it is entered.
struct CompiledLoop {
  CompiledFn code = nullptr;
  uint64_t header_pc = 0;
  uint64_t num_locals = 0;
  // Scope names the loop only reads: each must still hold its recorded integer, or for a float
  // slot its recorded float (`value` then holds the float's bits).
  std::vector<ScopeInput> scope_inputs;
  std::vector<ScopeInput> float_inputs;
  std::vector<CarriedName> carried;
  std::vector<std::pair<std::string, uint64_t>> name_guards;
  std::vector<std::pair<uint64_t, uint64_t>> callable_slots;
  std::optional<uint64_t> max_slot;
  // Every slot the code reads or writes with what its entry must hold.
  std::vector<std::pair<uint64_t, EntryRule>> entry_rules;
  // LoadConst pcs whose constant must be an integer (checked once, on the first entry).
  std::vector<uint64_t> integer_constant_pcs;
  enum class Check : uint8_t { Pending, Passed, Refused } constants = Check::Pending;
  // Entries that ran no pass in a row; past a limit the loop stays interpreted.
  uint32_t fruitless = 0;
  // The entries judged so far and the passes their machine code completed: a loop that leaves
  // (through a side exit, or at its end) after a pass or two per entry costs more than the
  // interpreter and stays interpreted.
  uint32_t judged_entries = 0;
  uint64_t judged_passes = 0;
  // Integer slots may hold big integers that fit 64 bits on entry (and get them back).
  bool wide_ints = false;
  bool abandoned = false;
};

// What a compiled loop grew from: the passes its code was made from (one, then one more for
// every branch a side exit added) and how its growth goes. A guard that keeps failing has the
// pass that failed recorded again down the other way; the passes merge into one trace with a
// real branch there, which replaces the loop's code. A try that adds nothing (the merge fails,
// the pass was known, the code is refused) makes the next one wait twice as long; after a few
// such tries the loop grows no more. Before its first compile, a loop whose first pass went
// only one way at a branch inside it records a few more passes (`gathering`), so that a
// branch taken both ways early is compiled once, as a real branch, with the rest.
struct LoopTree {
  std::vector<Trace> passes;
  uint64_t end_pc = 0;          // the pc of the pass's closing step or jump
  uint32_t side_exits = 0;      // guard exits since the last try
  uint32_t wait = 0;            // the side exits a try waits for
  uint32_t failed_tries = 0;
  uint32_t gathering = 0;       // passes still to record before the first compile
  bool closed = false;          // grows no more
};

// A compiled function trace: called with a zeroed slot buffer of max(max_slot + 1, the code's
// local count) words whose first words hold the arguments (small integers), and depth 0. It
// returns the result's value word, or -1 when a check failed (the call is then interpreted).
// Before the call, each scope guard's name must still hold its recorded integer, which goes
// into its slot.
struct CompiledFunction {
  CompiledFn entry = nullptr;
  uint64_t max_slot = 0;
  std::vector<ScopeInput> scope_guards;
  // Function values the code relies on by name (its own name for a self-call): each name must
  // still hold the recorded value word when the code is entered.
  std::vector<std::pair<std::string, uint64_t>> name_guards;
  // LoadConst pcs of the function's code whose constant must be an integer (a 0 or 1 the code
  // returns or passes on, which a bool constant would also give): checked on the first call,
  // then emptied.
  std::vector<uint64_t> integer_constant_pcs;
};

// What the VM keeps of one function (by code identity) while the JIT is on: whether it is hot,
// the paths of its body recorded so far, and its compiled code. The call hook finds it without
// hashing a name, so a call of a function that will never compile costs a few compares.
struct FunctionProfile {
  std::string key;  // "fn_..."
  bool hot = false;
  bool pure_registered = false;
  bool record_next = false;  // the next call of the function is recorded
  bool done = false;         // nothing more to record: compiled, refused or given up
  bool awaiting_code = false;  // its compile is queued on the worker (the call hook must see it land)
  uint32_t recordings = 0;   // recordings started
  std::vector<Trace> paths;  // recorded calls, merged into one trace when compiled
  CompiledFunction compiled;
  // Entries of the compiled code, and those of them that left through a side exit.
  uint64_t entries = 0;
  uint64_t failures = 0;
};

// The result of one compilation: the function, or the text that says why there is none.
using CompileResult = tl::expected<CompiledFn, std::string>;

// The code generator of a JIT state with the code store it writes to. The compile worker
// shares it while it runs a job, which may finish after the state is gone.
struct GeneratorSlot {
  std::unique_ptr<CodeCache> code_cache;
  std::unique_ptr<CodeStore> code_store;
  std::unique_ptr<CodegenBackend> backend;
  std::optional<std::string> error;
  bool wide = false;
  // The generator's code-cache hits, readable from the state's thread while the worker runs.
  std::atomic<uint64_t> hits{0};
  // One byte per quick loop code, which its code reads: set (by the worker) once the full code
  // that replaces it can be collected. Made and set on the worker only; never moved.
  std::deque<std::atomic<uint8_t>> ready_flags;

  // Created on first use (the library is loaded then).
  tl::expected<CodegenBackend*, std::string> get();
  ~GeneratorSlot();
};

// A trace the analysis passed, ready for the code generator.
struct PreparedCompile {
  CompileRequest request;  // points into the two members below once they are in place
  Trace trace;
  TraceAnalysis analysis;
  uint64_t code_identity = 0;
  double analysis_ms = 0;
  bool report = false;  // the state's `report` switch, for the worker's line
};

class JitState {
 public:
  explicit JitState(uint32_t threshold);
  ~JitState();
  JitState(JitState&&) noexcept;
  JitState& operator=(JitState&&) noexcept;

  HotCounter counter;
  uint64_t recorder_code_id = 0;
  uint64_t compiler_code_id = 0;
  // (code identity, loop head) -> compiled loop.
  std::unordered_map<std::pair<uint64_t, uint64_t>, CompiledLoop, PairHash> compiled_loops;
  // Function identity ("fn_...") -> compiled function.
  std::unordered_map<std::string, CompiledFunction, NameHash, NameEqual> compiled_functions;
  // Code identity -> what the call hook keeps of the function (node addresses are stable).
  std::unordered_map<uint64_t, FunctionProfile> function_profiles;
  // The profile the call hook used last, by code identity: calls mostly repeat one callee.
  FunctionProfile* last_profile = nullptr;
  uint64_t last_profile_hash = 0;
  // (code identity, loop head) -> how its compiled loop grows (loops recorded in this process).
  std::unordered_map<std::pair<uint64_t, uint64_t>, LoopTree, PairHash> loop_trees;
  // The loop whose pass is being recorded to grow its tree, or none: the code identity, the
  // head and the end pc of the recorded loop (a pass that leaves that range left the loop).
  std::optional<std::pair<uint64_t, uint64_t>> growing;
  uint64_t growing_end = 0;
  // Loop heads (code identity, pc) that turned hot: the VM counts them no more.
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> hot_loop_heads;
  // What the loop hooks found at the heads they met lately (see loop_heads.h).
  LoopHeadTable loop_heads;
  // What the VM is recording, for the report of a rejected trace ("while", "for-range").
  std::string_view recording_kind;
  // Loop heads (code serial, head pc) found settled: hot, their trace finished without code,
  // nothing queued or pending for them. Callees (code serial, kSettledCall) the call hook has
  // given up on or found nothing to do for. The dispatch loop runs both as it does with the
  // JIT off; a recording start and installed code clear the set.
  SettledSet settled;
  static constexpr uint64_t kSettledCall = ~uint64_t{0} - 1;
  // Different for every JIT state a process creates (caches keyed by a state compare it).
  uint64_t generation = 0;
  // The environment's JIT switches, read when the state is made (never per loop or call):
  // `VELMOR_JIT_BACKGROUND` (compile on the worker) and `VELMOR_JIT_REPORT` (a line per
  // compiled or rejected trace on standard error).
  bool background = true;
  bool report = false;
  // `VELMOR_JIT_FIRST_TIER` (on unless "0"): a loop compiled in the background runs the first
  // tier's code (first_tier/first_tier.h) at once, until the code generator's replaces it.
  bool first_tier = true;
  // Pure functions seen called while the JIT is on, for the inliner.
  PureFunctionRegistry pure_functions;
  TraceCache trace_cache;
  bool warm_start = true;
  std::optional<Trace> last_trace;
  uint64_t traces_finished = 0;
  // Why the last finish_trace that answered Failed failed (for the VM's trace mode).
  std::string last_compile_error;
  // Compile times of this state's traces, in milliseconds, in order.
  std::vector<double> compile_ms;

  void set_current_code_id(uint64_t id) {
    recorder_code_id = compiler_code_id = id;
    counter.set_code_identity(id);
  }
  bool has_compiled_loop(uint64_t code_id, uint64_t header) const {
    return compiled_loops.contains(std::pair{code_id, header});
  }
  CompiledLoop* find_loop(uint64_t code_id, uint64_t header) {
    auto it = compiled_loops.find(std::pair{code_id, header});
    return it == compiled_loops.end() ? nullptr : &it->second;
  }
  const CompiledFunction* find_compiled_function(std::string_view key) const {
    auto it = compiled_functions.find(key);
    return it == compiled_functions.end() || !it->second.entry ? nullptr : &it->second;
  }
  // Registers compiled code for a function key ("fn_" and its code identity in hexadecimal),
  // in the table and in the profile the call hook reads.
  void set_compiled_function(const std::string& key, CompiledFunction fn);
  // The profile of a function key, or none.
  FunctionProfile* profile_of_key(const std::string& key);
  // Warm start: the first time (code identity, header pc) is asked for, compiles the loop from
  // its trace-cache file when there is one; true when the loop is compiled now (or queued, with
  // `background`: compile_queued then says so until it is collected).
  bool load_cached_trace(uint64_t code_id, uint64_t header, bool background = false);

  // Finished background compilations wait to be collected (one atomic load).
  // (Or a loop on the first tier's code ran long enough to be compiled by the code generator.)
  bool has_finished_compiles() const {
    return (channel_ && channel_->has_finished()) || (tier_ups_ && tier_ups_->due);
  }
  // Installs the code of finished background compilations; with `wait`, after every queued
  // one finished.
  void collect_compiled(bool wait = false);
  // A background compilation of the loop is queued or running.
  bool compile_queued(uint64_t code_id, uint64_t header) const {
    return queued_loops_.contains(std::pair{code_id, header});
  }
  // Moves when compiled code is installed (caches of "no code here" compare it).
  uint64_t installs = 0;
  // Moves with every installed code and every finished trace (a LoopHead's `epoch`).
  uint64_t epoch() const { return installs + traces_finished; }

  // Takes a recorded loop or function trace and compiles it: a loop is registered under
  // (compiler code identity, header pc), a function under its identity. With `background`
  // the code generator runs on the compile worker (the answer is then Queued).
  CompileOutcome finish_trace(Trace trace, bool background = false);
  // The two pipelines; the error text says why nothing was compiled. With `background`, a
  // trace the analysis passed is queued (`queued` is then set).
  tl::expected<void, std::string> compile_loop_trace(const Trace& trace, bool background = false,
                                                     bool* queued = nullptr, bool write_trace_cache = false);
  tl::expected<void, std::string> compile_function_trace(const Trace& trace, bool background = false,
                                                         bool* queued = nullptr);
  // One trace through the analysis and the code generator under the module's next name.
  CompileResult compile_function(const Trace& trace, uint64_t code_identity, TraceAnalysis* analysis_out = nullptr);
  // The analysis and the name of one trace, for the code generator.
  tl::expected<std::unique_ptr<PreparedCompile>, std::string> prepare_compile(const Trace& trace, uint64_t code_identity);

  // Compiled loops and compiled functions alike (after every queued compilation finished).
  std::size_t compiled_loop_count() {
    collect_compiled(true);
    return compiled_loops.size() + compiled_functions.size();
  }
  std::size_t compiled_function_count() const { return compiled_functions.size(); }
  std::size_t cached_trace_count() {
    collect_compiled(true);
    return trace_cache.count();
  }
  // Compilations of this state's code generator answered from the code cache.
  uint64_t code_cache_hits() const;

  // The code generator of this state, created on first use; the error text when it cannot be.
  tl::expected<CodegenBackend*, std::string> backend();
  // Replaces the code generator (tests; none: created again on first use).
  void set_backend(std::unique_ptr<CodegenBackend> backend);

 private:
  // Copies the trace with its pure calls inlined (the trace itself when nothing was inlined).
  Trace inlined(const Trace& trace) const;

  // The machine code the code cache holds for a prepared trace, linked without the code
  // generator; none when there is none (or it cannot be linked so).
  std::optional<CompiledFn> map_cached(const PreparedCompile& p);
  // Replaces a trace's quick code (the first argument) by its full code where it is still installed.
  using Upgrade = std::function<void(JitState&, CompiledFn, CompiledFn)>;
  // Queues the code generator's run on a prepared trace: quick code first, which `install`
  // registers, then the full code of the same trace, which `upgrade` puts in its place.
  void queue_compile(std::unique_ptr<PreparedCompile> prepared,
                     std::function<void(JitState&, CompiledFn, bool)> install, Upgrade upgrade);
  // `ready` (when given) is the byte the replaced code reads, kept alive until it is set.
  // `wait_at_exit`: an exit that finds the job running gives it time to finish.
  static void queue_full_compile(const std::shared_ptr<CompileChannel>& channel, std::shared_ptr<PreparedCompile> job,
                                 std::shared_ptr<GeneratorSlot> generator, CompiledFn quick, Upgrade upgrade,
                                 std::shared_ptr<std::atomic<uint8_t>> ready, bool wait_at_exit);
  // Runs the first tier on a prepared loop trace: its code, installed by the caller; the code
  // generator's replaces it once the loop has shown it keeps running (its passes
  // times its operations reach kFirstTierWorkBeforeUpgrade). None when
  // the first tier leaves the trace to the code generator.
  std::optional<CompiledFn> first_tier_code(std::unique_ptr<PreparedCompile>& prepared, Upgrade upgrade);
  // Queues the code generator's compile of the first-tier loop whose countdown ran out.
  void tier_up();

  // A loop on the first tier's code until it has shown it keeps running. Its code counts
  // `passes_left` down and writes the record's address into `due` when it is through.
  struct FirstTierLoop {
    int64_t passes_left = 0;  // first: the code's countdown is the record's address
    std::shared_ptr<PreparedCompile> job;  // none once queued
    CompiledFn entry = nullptr;
    Upgrade upgrade;
    std::shared_ptr<std::atomic<uint8_t>> ready;
  };
  struct FirstTierLoops {
    void* due = nullptr;             // a FirstTierLoop whose countdown ran out
    std::deque<FirstTierLoop> loops; // at addresses fixed for the code's life
  };
  std::unique_ptr<FirstTierLoops> tier_ups_;

  std::shared_ptr<GeneratorSlot> generator_ = std::make_shared<GeneratorSlot>();
  // Code-cache entries of the LLVM generator mapped directly (not with a test's generator).
  bool map_directly_ = true;
  std::unique_ptr<CodeCache> direct_cache_;
  std::vector<MappedCode> mapped_code_;
  // The first tier's code of loops whose replacement has not arrived, by entry.
  std::unordered_map<CompiledFn, MappedCode> first_tier_code_;
  uint64_t direct_hits_ = 0;
  std::shared_ptr<CompileChannel> channel_;
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> queued_loops_;
  std::unordered_set<std::pair<uint64_t, uint64_t>, PairHash> warm_start_tried_;
  uint64_t module_counter_ = 0;
};

// Creates the native code generator from libvelmor_jit.so (found beside the library that holds
// the runtime symbols, else in $VELMOR_NATIVE_DIR, or named by $VELMOR_JIT_BACKEND).
tl::expected<std::unique_ptr<CodegenBackend>, std::string> create_native_backend();

// Whether a trace may be compiled at all: a store into a promoted scope slot must be one of a
// named scope input (a loop carries it and stores it back by name); a function trace stores
// no scope name. The first slot that breaks this is the error.
tl::expected<void, std::string> check_scope_stores(const Trace& trace);

}  // namespace velmor::jit
