#include "core/jit/jit_state.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>

#include "core/jit/codegen_messages.h"
#include "core/jit/first_tier/first_tier.h"
#include "core/jit/runtime_symbols.h"

namespace velmor::jit {
namespace {

using Fail = tl::unexpected<std::string>;

// The backend library is loaded once per process and never unloaded (compiled code and the
// backends it made point into it).
struct BackendLibrary {
  const BackendApi* api = nullptr;
  std::string error;
};

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

const BackendLibrary& backend_library() {
  static BackendLibrary lib;
  static std::once_flag once;
  std::call_once(once, [] {
    std::vector<std::string> candidates;
    if (const char* explicit_path = std::getenv("VELMOR_JIT_BACKEND"); explicit_path && *explicit_path)
      candidates.emplace_back(explicit_path);
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&velmor_unbox_int), &info) && info.dli_fname)
      candidates.push_back(directory_of(info.dli_fname) + "/libvelmor_jit.so");
    if (const char* dir = std::getenv("VELMOR_NATIVE_DIR"); dir && *dir)
      candidates.push_back(std::string(dir) + "/libvelmor_jit.so");
    std::string errors;
    for (const std::string& path : candidates) {
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        if (const char* e = dlerror()) errors = e;
        continue;
      }
      note_generator_library_loaded();
      if (auto fn = reinterpret_cast<BackendApiFn>(dlsym(handle, kBackendApiSymbol))) {
        const BackendApi* api = fn();
        if (auto ok = check_backend_api(api, path); !ok) {
          errors = ok.error();
          continue;
        }
        lib.api = api;
        return;
      }
      errors = fmt::format("{}: no {}", path, kBackendApiSymbol);
    }
    lib.error = errors.empty() ? std::string("libvelmor_jit.so not found") : errors;
  });
  return lib;
}

// The work (passes times the trace's operations) a loop does on the first tier's code before the
// code generator is asked for its replacement: 2^22, a few milliseconds of first-tier code, the
// library load and set-up alone cost more. A loop that stops sooner never pays for the code
// generator; one that keeps running gets its code early (every bench loop does: int_loop after
// 0.2 ms, nbody at its first poll exit).
constexpr int64_t kFirstTierWorkBeforeUpgrade = int64_t{1} << 22;

bool report_by_environment() {
  const char* v = std::getenv("VELMOR_JIT_REPORT");
  return v && *v && std::string_view(v) != "0";
}

}  // namespace

namespace {
RuntimeSymbolTable runtime_symbol_table() {
  RuntimeSymbolTable symbols{};
  symbols.unbox_int = reinterpret_cast<void*>(&velmor_unbox_int);
  symbols.unbox_float = reinterpret_cast<void*>(&velmor_unbox_float);
  symbols.call_builtin = reinterpret_cast<void*>(&velmor_call_builtin);
  symbols.memo_lookup = reinterpret_cast<void*>(&memo_lookup);
  symbols.memo_store = reinterpret_cast<void*>(&memo_store);
  symbols.pow_int = reinterpret_cast<void*>(&pow_small_int);
  symbols.pow_float = reinterpret_cast<void*>(&pow_float);
  if (wide_int_unbox() && wide_int_box()) {
    symbols.unbox_wide = reinterpret_cast<void*>(wide_int_unbox());
    symbols.box_wide = reinterpret_cast<void*>(wide_int_box());
  }
  symbols.item_word = reinterpret_cast<void*>(item_reader());
  symbols.field_word = reinterpret_cast<void*>(field_reader());
  return symbols;
}

// The runtime entry points by the names the generator's objects use.
void* runtime_symbol(std::string_view name) {
  const RuntimeSymbolTable t = runtime_symbol_table();
  const std::pair<std::string_view, void*> table[] = {
      {"velmor_unbox_int", t.unbox_int}, {"velmor_unbox_float", t.unbox_float}, {"velmor_call_builtin", t.call_builtin},
      {"memo_lookup", t.memo_lookup},    {"memo_store", t.memo_store},          {"velmor_pow_int", t.pow_int},
      {"velmor_pow_float", t.pow_float}, {"velmor_unbox_wide", t.unbox_wide},   {"velmor_box_wide", t.box_wide},
      {"velmor_item_word", t.item_word},       {"velmor_field_word", t.field_word},
  };
  for (const auto& [n, address] : table)
    if (n == name) return address;
  return nullptr;
}
}  // namespace

tl::expected<std::unique_ptr<CodegenBackend>, std::string> create_native_backend() {
  const BackendLibrary& lib = backend_library();
  if (!lib.api) return Fail(fmt::format(msg::kNoBackend, lib.error));
  return CodegenBackend::create(*lib.api, runtime_symbol_table());
}

tl::expected<void, std::string> check_scope_stores(const Trace& trace) {
  const bool loop = trace.kind == TraceKind::Loop;
  for (const TraceOp& op : trace.ops) {
    if ((op.kind != TraceOpKind::StoreLocal && op.kind != TraceOpKind::StoreScope) || op.arg < trace.num_locals) continue;
    const bool named = std::any_of(trace.scope_inputs.begin(), trace.scope_inputs.end(),
                                   [&](const ScopeInput& in) { return in.slot == op.arg; });
    if (!loop || !named) return Fail(fmt::format(msg::kScopeStore, op.arg));
  }
  return {};
}

namespace {
bool stores_slot(const Trace& trace, uint64_t slot) {
  return std::any_of(trace.ops.begin(), trace.ops.end(), [&](const TraceOp& op) {
    return (op.kind == TraceOpKind::StoreLocal || op.kind == TraceOpKind::StoreScope) && op.arg == slot;
  });
}
}  // namespace

// The code cache as the code generator's store.
class CodeCacheStore final : public CodeStore {
 public:
  explicit CodeCacheStore(const CodeCache& cache) : cache_(cache) {}
  std::optional<std::vector<uint8_t>> get(std::span<const uint8_t> key) override { return cache_.get(key); }
  void insert(std::span<const uint8_t> key, std::span<const uint8_t> value) override { cache_.insert(key, value); }

 private:
  const CodeCache& cache_;
};

// The trace cache's directory comes from the environment; stale trace files of other formats
// are removed once per process, by the first JIT state.
JitState::JitState(uint32_t threshold) : counter(threshold) {
  static std::atomic<uint64_t> generations{0};
  generation = ++generations;
  background = CompileWorker::enabled_by_environment();
  report = report_by_environment();
  first_tier = first_tier_enabled_by_environment();
  TraceCache::cleanup_stale_once(trace_cache);
}
JitState::~JitState() {
  // Jobs still queued are dropped; one running keeps the code generator alive until it ends.
  if (channel_) CompileWorker::cancel(*channel_);
  // The compiled code belongs to the backend: the tables go first.
  compiled_loops.clear();
  compiled_functions.clear();
  function_profiles.clear();
  mapped_code_.clear();
  generator_.reset();
}
JitState::JitState(JitState&&) noexcept = default;
JitState& JitState::operator=(JitState&&) noexcept = default;

GeneratorSlot::~GeneratorSlot() = default;

tl::expected<CodegenBackend*, std::string> GeneratorSlot::get() {
  if (backend) return backend.get();
  if (error) return Fail(*error);
  auto made = create_native_backend();
  if (!made) {
    error = made.error();
    return Fail(made.error());
  }
  backend = std::move(*made);
  wide = wide_int_unbox() && wide_int_box();
  // The machine code of earlier processes, under the generator's tag and version (stale
  // entries go after the first compile: see generate).
  code_cache = std::make_unique<CodeCache>(backend->tag(), backend->version());
  code_store = std::make_unique<CodeCacheStore>(*code_cache);
  backend->set_code_store(code_store.get());
  return backend.get();
}

tl::expected<CodegenBackend*, std::string> JitState::backend() {
  // The worker uses the generator while it runs this state's jobs: they finish first.
  collect_compiled(true);
  return generator_->get();
}

void JitState::set_backend(std::unique_ptr<CodegenBackend> backend) {
  map_directly_ = false;
  generator_->backend = std::move(backend);
  generator_->error.reset();
}

Trace JitState::inlined(const Trace& trace) const {
  Trace copy = trace;
  if (!pure_functions.empty() && !inline_pure_calls(pure_functions, copy)) return trace;
  return copy;
}

uint64_t JitState::code_cache_hits() const {
  return direct_hits_ + (generator_ ? generator_->hits.load(std::memory_order_relaxed) : 0);
}

namespace {
double ms_since(std::chrono::steady_clock::time_point started) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
}

// Runs the code generator on a prepared trace (on the calling thread); the compile time is
// the analysis's and the generator's.
CompileResult generate(GeneratorSlot& generator, PreparedCompile& p, double& ms) {
  auto backend = generator.get();
  if (!backend) return Fail(backend.error());
  const auto started = std::chrono::steady_clock::now();
  CompileResult code = (*backend)->compile(p.request);
  generator.hits.store((*backend)->cache_hits(), std::memory_order_relaxed);
  ms = p.analysis_ms + ms_since(started);
  if (code && p.report)
    fmt::print(stderr, "[JIT] compiled {} ({} ops) in {:.2f} ms\n", p.request.name, p.trace.ops.size(), ms);
  // The cache directory's stale entries are removed once per process, after the first full
  // code is made rather than before it (the scan is no part of the way to a program's first
  // machine code, which is quick code when it is compiled in the background).
  static std::once_flag swept;
  if (generator.code_cache && !p.request.quick) std::call_once(swept, [&] { generator.code_cache->cleanup(); });
  return code;
}
}  // namespace

tl::expected<std::unique_ptr<PreparedCompile>, std::string> JitState::prepare_compile(const Trace& trace,
                                                                                   uint64_t code_identity) {
  if (trace.iterations == 0 || trace.has_fallback()) return Fail(std::string(msg::kNotCompilable));
  const bool function_trace = trace.kind == TraceKind::Function;
  auto p = std::make_unique<PreparedCompile>();
  ++module_counter_;
  if (function_trace) {
    if (!trace.func_id) return Fail(std::string(msg::kMissingFuncId));
    p->request.name = fmt::format(msg::kFunctionName, *trace.func_id, module_counter_);
  } else {
    p->request.name = fmt::format(msg::kLoopName, code_identity, trace.header_pc, module_counter_);
  }
  const auto started = std::chrono::steady_clock::now();
  auto analysis = analyse_trace(trace, function_trace);
  if (!analysis) return Fail(analysis.error());
  p->analysis_ms = ms_since(started);
  p->trace = trace;
  p->analysis = std::move(*analysis);
  p->code_identity = code_identity;
  p->report = report;
  p->request.trace = &p->trace;
  p->request.analysis = &p->analysis;
  p->request.function_trace = function_trace;
  return p;
}

std::optional<CompiledFn> JitState::map_cached(const PreparedCompile& p) {
  if (!map_directly_) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  const bool wide = wide_int_unbox() && wide_int_box();
  const std::string version = llvm_generator_version(kExpectedLlvmVersion, wide);
  if (!direct_cache_) direct_cache_ = std::make_unique<CodeCache>("llvm", version);
  const CodeKey key = code_key(p.trace, p.request.name, p.request.function_trace, version, host_code_target());
  std::optional<std::vector<uint8_t>> entry = direct_cache_->get(key);
  if (!entry) return std::nullopt;
  std::span<const uint8_t> object = code_entry_object(*entry, key);
  if (object.empty()) return std::nullopt;
  auto mapped = map_code_object(object, p.request.name, &runtime_symbol);
  if (!mapped) return std::nullopt;
  mapped_code_.push_back(std::move(mapped->code));
  ++direct_hits_;
  const double ms = p.analysis_ms + ms_since(started);
  compile_ms.push_back(ms);
  if (report)
    fmt::print(stderr, "[JIT] compiled {} ({} ops) in {:.2f} ms\n", p.request.name, p.trace.ops.size(), ms);
  return mapped->entry;
}

CompileResult JitState::compile_function(const Trace& trace, uint64_t code_identity, TraceAnalysis* analysis_out) {
  if (trace.iterations == 0 || trace.has_fallback()) return Fail(std::string(msg::kNotCompilable));
  auto prepared = prepare_compile(trace, code_identity);
  if (!prepared) return Fail(prepared.error());
  if (std::optional<CompiledFn> mapped = map_cached(**prepared)) {
    if (analysis_out) *analysis_out = std::move((*prepared)->analysis);
    return *mapped;
  }
  if (auto backend = this->backend(); !backend) return Fail(backend.error());
  double ms = 0;
  CompileResult code = generate(*generator_, **prepared, ms);
  if (code) {
    compile_ms.push_back(ms);
    if (analysis_out) *analysis_out = std::move((*prepared)->analysis);
  }
  return code;
}

void JitState::queue_compile(std::unique_ptr<PreparedCompile> prepared,
                             std::function<void(JitState&, CompiledFn, bool)> install, Upgrade upgrade) {
  if (!channel_) channel_ = std::make_shared<CompileChannel>();
  std::shared_ptr<PreparedCompile> job(std::move(prepared));
  std::shared_ptr<GeneratorSlot> generator = generator_;
  std::weak_ptr<CompileChannel> channel = channel_;
  CompileWorker::submit(channel_, [job, generator, channel, install = std::move(install),
                                   upgrade = std::move(upgrade)]() mutable -> CompileWorker::Finish {
    // The first job loads the code generator; an exit that began meanwhile compiles nothing.
    (void)generator->get();
    if (CompileWorker::stopping()) return nullptr;
    double ms = 0;
    job->request.quick = true;
    if (!job->request.function_trace) job->request.ready = &generator->ready_flags.emplace_back(uint8_t{0});
    CompileResult code = generate(*generator, *job, ms);
    const bool wide = generator->wide;
    // The full code of the trace comes after every quick compilation queued by now.
    // A small trace's full code is soon made: a program that ends meanwhile waits for it, so
    // that its next run maps it (a long trace's reaches the cache when it is done in time).
    if (std::shared_ptr<CompileChannel> owner = channel.lock(); code && owner)
      queue_full_compile(owner, job, generator, *code, std::move(upgrade), nullptr,
                         job->trace.ops.size() < kSmallTraceOps);
    return [job, code = std::move(code), ms, wide, install](JitState& state) {
      ++state.installs;
      if (!code) {
        state.last_compile_error = code.error();
        install(state, nullptr, false);
        return;
      }
      state.compile_ms.push_back(ms);
      install(state, *code, wide);
    };
  });
}

void JitState::queue_full_compile(const std::shared_ptr<CompileChannel>& channel, std::shared_ptr<PreparedCompile> job,
                                  std::shared_ptr<GeneratorSlot> generator, CompiledFn quick, Upgrade upgrade,
                                  std::shared_ptr<std::atomic<uint8_t>> owned_ready, bool wait_at_exit) {
  std::atomic<uint8_t>* ready = owned_ready ? owned_ready.get() : job->request.ready;
  CompileWorker::submit(
      channel,
      [job, generator, quick, upgrade = std::move(upgrade)]() -> CompileWorker::Finish {
        if (CompileWorker::stopping()) return nullptr;
        job->request.quick = false;
        job->request.ready = nullptr;
        job->report = false;  // the trace's line was written for its quick code
        double ms = 0;
        CompileResult code = generate(*generator, *job, ms);
        if (!code || *code == quick) return nullptr;
        return [quick, full = *code, upgrade](JitState& state) { upgrade(state, quick, full); };
      },
      // A quick loop code leaves at its next pass, and its next entry collects the full code.
      // (The byte is the generator's: it is kept alive here, where the job's own hold is gone.)
      [ready, generator, owned_ready] {
        if (ready) ready->store(1, std::memory_order_release);
      },
      wait_at_exit);
}

std::optional<CompiledFn> JitState::first_tier_code(std::unique_ptr<PreparedCompile>& prepared, Upgrade upgrade) {
  if (!first_tier || prepared->request.function_trace) return std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  auto ready = std::make_shared<std::atomic<uint8_t>>(uint8_t{0});
  const bool wide = wide_int_unbox() && wide_int_box();
  if (!tier_ups_) tier_ups_ = std::make_unique<FirstTierLoops>();
  FirstTierLoop& loop = tier_ups_->loops.emplace_back();
  loop.passes_left = std::max<int64_t>(1, kFirstTierWorkBeforeUpgrade / static_cast<int64_t>(prepared->trace.ops.size() + 1));
  auto code = compile_first_tier(prepared->trace, prepared->analysis,
                                 FirstTierOptions{wide, ready.get(), &loop.passes_left, &tier_ups_->due});
  if (!code) {
    tier_ups_->loops.pop_back();
    return std::nullopt;  // the code generator takes it, as without the first tier
  }
  const double ms = prepared->analysis_ms + ms_since(started);
  compile_ms.push_back(ms);
  if (report)
    fmt::print(stderr, "[JIT] compiled {} ({} ops) in {:.2f} ms\n", prepared->request.name, prepared->trace.ops.size(), ms);
  const CompiledFn entry = code->entry;
  first_tier_code_.emplace(entry, std::move(code->memory));
  prepared->report = false;  // the trace's line was written for the first tier's code
  // The generator's full code replaces it, once the loop has shown it keeps running, and the
  // first tier's code goes with its last use. (Its quick code comes no sooner and runs no
  // faster than the first tier's: nbody's loop of 904 operations took 0.150 s cold through the
  // two, 0.080 s on the first tier's code alone.)
  loop.job = std::shared_ptr<PreparedCompile>(std::move(prepared));
  loop.entry = entry;
  loop.upgrade = [upgrade = std::move(upgrade)](JitState& state, CompiledFn replaced, CompiledFn full) {
    upgrade(state, replaced, full);
    state.first_tier_code_.erase(replaced);
  };
  loop.ready = std::move(ready);
  return entry;
}

void JitState::tier_up() {
  auto* loop = static_cast<FirstTierLoop*>(std::exchange(tier_ups_->due, nullptr));
  if (!loop->job) return;
  loop->passes_left = std::numeric_limits<int64_t>::max();
  if (!channel_) channel_ = std::make_shared<CompileChannel>();
  // A program that ends before this code is ready does not wait for it: its loops run the
  // first tier's code, which starts at once in the next run as well.
  queue_full_compile(channel_, std::move(loop->job), generator_, loop->entry, std::move(loop->upgrade),
                     std::move(loop->ready), false);
}

void JitState::collect_compiled(bool wait) {
  if (tier_ups_ && tier_ups_->due) tier_up();
  if (channel_) CompileWorker::collect(*channel_, *this, wait);
}

namespace {
// What must hold before a compiled loop is entered (everything but its code).
CompiledLoop loop_entry_conditions(const Trace& trace, const Trace& compiled, const TraceAnalysis& analysis) {
  CompiledLoop loop;
  loop.header_pc = trace.header_pc;
  loop.num_locals = trace.num_locals;
  for (const ScopeInput& in : trace.scope_inputs) {
    auto pos = analysis.slot_index.find(in.slot);
    const bool is_float = pos != analysis.slot_index.end() && analysis.slot_types[pos->second] == SlotType::Float;
    if (stores_slot(trace, in.slot)) loop.carried.push_back(CarriedName{in.name, in.slot, is_float});
    else if (is_float) loop.float_inputs.push_back(in);
    else loop.scope_inputs.push_back(in);
  }
  loop.name_guards = trace.name_guards;
  loop.callable_slots = trace.callable_slots;
  for (uint64_t s : compiled.locals) loop.max_slot = std::max(loop.max_slot.value_or(0), s);
  // The containers of item reads are read from the slot buffer as the loop found them.
  for (const TraceOp& op : compiled.ops)
    if (op.kind == TraceOpKind::LoadObjectLocal) loop.max_slot = std::max(loop.max_slot.value_or(0), op.arg);
  for (std::size_t i = 0; i < compiled.locals.size(); ++i)
    loop.entry_rules.emplace_back(compiled.locals[i], analysis.entry_rules[i]);
  loop.integer_constant_pcs = analysis.integer_constant_pcs;
  return loop;
}

// What a compiled function relies on, or why the analysis refuses it.
tl::expected<CompiledFunction, std::string> function_entry_conditions(const Trace& trace, const Trace& compiled,
                                                                      const TraceAnalysis& analysis) {
  if (analysis.has_self_call && !analysis.returns_without_self_call)
    return Fail(std::string(msg::kNoBaseCase));
  CompiledFunction fn;
  // A 0 or 1 the function returns or passes on might be a bool: the call hook checks the
  // constants at these pcs once.
  fn.integer_constant_pcs = analysis.integer_constant_pcs;
  for (uint64_t s : compiled.locals) fn.max_slot = std::max(fn.max_slot, s);
  fn.scope_guards = trace.scope_inputs;
  fn.name_guards = trace.name_guards;
  return fn;
}
}  // namespace

tl::expected<void, std::string> JitState::compile_loop_trace(const Trace& trace, bool background, bool* queued,
                                                             bool write_trace_cache) {
  if (trace.iterations == 0 || trace.has_fallback()) return Fail(std::string(msg::kNotCompilable));
  if (auto ok = check_scope_stores(trace); !ok) return ok;
  const Trace compiled = inlined(trace);
  const std::pair key{compiler_code_id, trace.header_pc};
  if (background) {
    auto prepared = prepare_compile(compiled, compiler_code_id);
    if (!prepared) return Fail(prepared.error());
    CompiledLoop loop = loop_entry_conditions(trace, compiled, (*prepared)->analysis);
    auto upgrade = [key](JitState& state, CompiledFn quick, CompiledFn full) {
      // In place, with what the loop's entries taught so far; code of a later trace stays.
      CompiledLoop* loop = state.find_loop(key.first, key.second);
      if (loop && loop->code == quick) loop->code = full;
    };
    std::optional<CompiledFn> ready_now = map_cached(**prepared);
    if (!ready_now) ready_now = first_tier_code(*prepared, upgrade);
    if (ready_now) {
      loop.code = *ready_now;
      loop.wide_ints = wide_int_unbox() && wide_int_box();
      compiled_loops.insert_or_assign(key, std::move(loop));
      counter.mark_compiled(loop_key(key.first, key.second));
      if (write_trace_cache) trace_cache.write(key.first, key.second, trace);
      return {};
    }
    std::optional<Trace> to_cache;
    if (write_trace_cache) to_cache = trace;
    queued_loops_.insert(key);
    queue_compile(
        std::move(*prepared),
        [key, loop = std::move(loop), to_cache = std::move(to_cache)](JitState& state, CompiledFn code, bool wide) {
          state.queued_loops_.erase(key);
          if (!code) return;
          CompiledLoop ready = loop;
          ready.code = code;
          ready.wide_ints = wide;
          state.compiled_loops.insert_or_assign(key, std::move(ready));
          state.counter.mark_compiled(loop_key(key.first, key.second));
          if (to_cache) state.trace_cache.write(key.first, key.second, *to_cache);
        },
        std::move(upgrade));
    if (queued) *queued = true;
    return {};
  }
  TraceAnalysis analysis;
  CompileResult code = compile_function(compiled, compiler_code_id, &analysis);
  if (!code) return Fail(code.error());
  CompiledLoop loop = loop_entry_conditions(trace, compiled, analysis);
  loop.code = *code;
  loop.wide_ints = generator_->wide;
  compiled_loops.insert_or_assign(key, std::move(loop));
  counter.mark_compiled(loop_key(compiler_code_id, trace.header_pc));
  if (write_trace_cache) trace_cache.write(compiler_code_id, trace.header_pc, trace);
  return {};
}

tl::expected<void, std::string> JitState::compile_function_trace(const Trace& trace, bool background, bool* queued) {
  if (trace.has_fallback()) return Fail(std::string(msg::kNotCompilable));
  if (!trace.func_id) return Fail(std::string(msg::kMissingFuncId));
  if (auto ok = check_scope_stores(trace); !ok) return ok;
  const Trace compiled = inlined(trace);
  if (background) {
    auto prepared = prepare_compile(compiled, compiler_code_id);
    if (!prepared) return Fail(prepared.error());
    auto fn = function_entry_conditions(trace, compiled, (*prepared)->analysis);
    if (!fn) return Fail(fn.error());
    if (std::optional<CompiledFn> mapped = map_cached(**prepared)) {
      fn->entry = *mapped;
      compiled_functions.insert_or_assign(*trace.func_id, std::move(*fn));
      return {};
    }
    queue_compile(
        std::move(*prepared),
        [key = *trace.func_id, fn = std::move(*fn)](JitState& state, CompiledFn code, bool) {
          if (!code) {
            if (FunctionProfile* p = state.profile_of_key(key)) p->awaiting_code = false;
            return;
          }
          CompiledFunction ready = fn;
          ready.entry = code;
          state.set_compiled_function(key, std::move(ready));
        },
        [key = *trace.func_id](JitState& state, CompiledFn quick, CompiledFn full) {
          auto it = state.compiled_functions.find(key);
          if (it != state.compiled_functions.end() && it->second.entry == quick) it->second.entry = full;
          if (FunctionProfile* p = state.profile_of_key(key); p && p->compiled.entry == quick) p->compiled.entry = full;
        });
    if (queued) *queued = true;
    return {};
  }
  TraceAnalysis analysis;
  CompileResult code = compile_function(compiled, compiler_code_id, &analysis);
  if (!code) return Fail(code.error());
  auto fn = function_entry_conditions(trace, compiled, analysis);
  if (!fn) return Fail(fn.error());
  fn->entry = *code;
  compiled_functions.insert_or_assign(*trace.func_id, std::move(*fn));
  return {};
}

void JitState::set_compiled_function(const std::string& key, CompiledFunction fn) {
  if (key.size() == 19 && key.compare(0, 3, "fn_") == 0) {
    FunctionProfile& p = function_profiles[std::strtoull(key.c_str() + 3, nullptr, 16)];
    p.key = key;
    p.compiled = fn;
    p.awaiting_code = false;
  }
  compiled_functions.insert_or_assign(key, std::move(fn));
}

FunctionProfile* JitState::profile_of_key(const std::string& key) {
  if (key.size() != 19 || key.compare(0, 3, "fn_") != 0) return nullptr;
  auto it = function_profiles.find(std::strtoull(key.c_str() + 3, nullptr, 16));
  return it == function_profiles.end() ? nullptr : &it->second;
}

CompileOutcome JitState::finish_trace(Trace trace, bool background) {
  ++traces_finished;
  const bool loop = trace.kind == TraceKind::Loop;
  if (loop) counter.pending_loops().erase(std::pair{counter.code_identity(), trace.header_pc});
  if (trace.iterations == 0 || trace.has_fallback()) {
    last_trace = std::move(trace);
    return CompileOutcome::NotCompilable;
  }
  // The trace as recorded (not inlined) is what a later process compiles again.
  bool queued = false;
  tl::expected<void, std::string> done =
      loop ? compile_loop_trace(trace, background, &queued, true) : compile_function_trace(trace, background, &queued);
  last_trace = std::move(trace);
  if (done) {
    last_compile_error.clear();
    return queued ? CompileOutcome::Queued : CompileOutcome::Compiled;
  }
  last_compile_error = done.error();
  return CompileOutcome::Failed;
}

bool JitState::load_cached_trace(uint64_t code_id, uint64_t header, bool background) {
  if (!warm_start || compiled_loops.contains(std::pair{code_id, header})) return false;
  if (!warm_start_tried_.emplace(code_id, header).second) return false;
  std::optional<Trace> trace = trace_cache.read(code_id, header);
  if (!trace || trace->kind != TraceKind::Loop || trace->header_pc != header) return false;
  const uint64_t saved = compiler_code_id;
  compiler_code_id = code_id;
  const bool done = compile_loop_trace(*trace, background).has_value();
  compiler_code_id = saved;
  return done;
}

}  // namespace velmor::jit
