#include "core/jit/jit_state.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "core/jit/codegen_messages.h"
#include "core/jit/runtime_symbols.h"

namespace velmor::jit {
namespace {

using Fail = tl::unexpected<std::string>;

// The backend library is loaded once per process and never unloaded (compiled code and the
// backends it made point into it).
struct BackendLibrary {
  BackendCreateFn create = nullptr;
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
      if (auto fn = reinterpret_cast<BackendCreateFn>(dlsym(handle, kBackendCreateSymbol))) {
        lib.create = fn;
        return;
      }
      errors = fmt::format("{}: no {}", path, kBackendCreateSymbol);
    }
    lib.error = errors.empty() ? std::string("libvelmor_jit.so not found") : errors;
  });
  return lib;
}

// Read at every compilation (they are rare), so that a forked process can switch it.
bool report_compiles() {
  const char* v = std::getenv("VELMOR_JIT_REPORT");
  return v && *v && std::string_view(v) != "0";
}

}  // namespace

tl::expected<std::unique_ptr<CodegenBackend>, std::string> create_native_backend() {
  const BackendLibrary& lib = backend_library();
  if (!lib.create) return Fail(fmt::format(msg::kNoBackend, lib.error));
  RuntimeSymbolTable symbols;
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
  std::string error;
  CodegenBackend* backend = lib.create(&symbols, &error);
  if (!backend) return Fail(error);
  return std::unique_ptr<CodegenBackend>(backend);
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
  TraceCache::cleanup_stale_once(trace_cache);
}
JitState::~JitState() {
  // The compiled code belongs to the backend: the tables go first.
  compiled_loops.clear();
  compiled_functions.clear();
  function_profiles.clear();
  backend_.reset();
}
JitState::JitState(JitState&&) noexcept = default;
JitState& JitState::operator=(JitState&&) noexcept = default;

tl::expected<CodegenBackend*, std::string> JitState::backend() {
  if (backend_) return backend_.get();
  if (backend_error_) return Fail(*backend_error_);
  auto made = create_native_backend();
  if (!made) {
    backend_error_ = made.error();
    return Fail(made.error());
  }
  backend_ = std::move(*made);
  backend_wide_ = wide_int_unbox() && wide_int_box();
  // The machine code of earlier processes, under the generator's tag and version.
  code_cache_ = std::make_unique<CodeCache>(backend_->tag(), backend_->version());
  code_cache_->cleanup();
  code_store_ = std::make_unique<CodeCacheStore>(*code_cache_);
  backend_->set_code_store(code_store_.get());
  return backend_.get();
}

void JitState::set_backend(std::unique_ptr<CodegenBackend> backend) {
  backend_ = std::move(backend);
  backend_error_.reset();
}

Trace JitState::inlined(const Trace& trace) const {
  Trace copy = trace;
  if (!pure_functions.empty() && !inline_pure_calls(pure_functions, copy)) return trace;
  return copy;
}

uint64_t JitState::code_cache_hits() const { return backend_ ? backend_->cache_hits() : 0; }

CompileResult JitState::compile_function(const Trace& trace, uint64_t code_identity, TraceAnalysis* analysis_out) {
  if (trace.iterations == 0 || trace.has_fallback()) return Fail(std::string(msg::kNotCompilable));
  const bool function_trace = trace.kind == TraceKind::Function;
  auto backend = this->backend();
  if (!backend) return Fail(backend.error());
  ++module_counter_;
  CompileRequest request;
  if (function_trace) {
    if (!trace.func_id) return Fail(std::string(msg::kMissingFuncId));
    request.name = fmt::format(msg::kFunctionName, *trace.func_id, module_counter_);
  } else {
    request.name = fmt::format(msg::kLoopName, code_identity, trace.header_pc, module_counter_);
  }
  const auto started = std::chrono::steady_clock::now();
  auto analysis = analyse_trace(trace, function_trace);
  if (!analysis) return Fail(analysis.error());
  request.trace = &trace;
  request.analysis = &*analysis;
  request.function_trace = function_trace;
  CompileResult code = (*backend)->compile(request);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
  if (code) {
    compile_ms.push_back(ms);
    if (report_compiles())
      fmt::print(stderr, "[JIT] compiled {} ({} ops) in {:.2f} ms\n", request.name, trace.ops.size(), ms);
    if (analysis_out) *analysis_out = std::move(*analysis);
  }
  return code;
}

tl::expected<void, std::string> JitState::compile_loop_trace(const Trace& trace) {
  if (trace.iterations == 0 || trace.has_fallback()) return Fail(std::string(msg::kNotCompilable));
  if (auto ok = check_scope_stores(trace); !ok) return ok;
  const Trace compiled = inlined(trace);
  TraceAnalysis analysis;
  CompileResult code = compile_function(compiled, compiler_code_id, &analysis);
  if (!code) return Fail(code.error());
  CompiledLoop loop;
  loop.code = *code;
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
  for (std::size_t i = 0; i < compiled.locals.size(); ++i)
    loop.entry_rules.emplace_back(compiled.locals[i], analysis.entry_rules[i]);
  loop.integer_constant_pcs = analysis.integer_constant_pcs;
  loop.wide_ints = backend_wide_;
  compiled_loops.insert_or_assign(std::pair{compiler_code_id, trace.header_pc}, std::move(loop));
  counter.mark_compiled(loop_key(compiler_code_id, trace.header_pc));
  return {};
}

tl::expected<void, std::string> JitState::compile_function_trace(const Trace& trace) {
  if (trace.has_fallback()) return Fail(std::string(msg::kNotCompilable));
  if (!trace.func_id) return Fail(std::string(msg::kMissingFuncId));
  if (auto ok = check_scope_stores(trace); !ok) return ok;
  const Trace compiled = inlined(trace);
  TraceAnalysis analysis;
  CompileResult code = compile_function(compiled, compiler_code_id, &analysis);
  if (!code) return Fail(code.error());
  if (analysis.has_self_call && !analysis.returns_without_self_call)
    return Fail(std::string(msg::kNoBaseCase));
  // The call path checks no constants: a 0 or 1 the function stores or returns might be a bool.
  if (!analysis.integer_constant_pcs.empty())
    return Fail(fmt::format(msg::kNotAnInteger, fmt::format("at pc {}", analysis.integer_constant_pcs.front())));
  CompiledFunction fn;
  fn.entry = *code;
  for (uint64_t s : compiled.locals) fn.max_slot = std::max(fn.max_slot, s);
  fn.scope_guards = trace.scope_inputs;
  fn.name_guards = trace.name_guards;
  compiled_functions.insert_or_assign(*trace.func_id, std::move(fn));
  return {};
}

void JitState::set_compiled_function(const std::string& key, CompiledFunction fn) {
  if (key.size() == 19 && key.compare(0, 3, "fn_") == 0) {
    FunctionProfile& p = function_profiles[std::strtoull(key.c_str() + 3, nullptr, 16)];
    p.key = key;
    p.compiled = fn;
  }
  compiled_functions.insert_or_assign(key, std::move(fn));
}

CompileOutcome JitState::finish_trace(Trace trace) {
  ++traces_finished;
  const bool loop = trace.kind == TraceKind::Loop;
  if (loop) counter.pending_loops().erase(std::pair{counter.code_identity(), trace.header_pc});
  if (trace.iterations == 0 || trace.has_fallback()) {
    last_trace = std::move(trace);
    return CompileOutcome::NotCompilable;
  }
  tl::expected<void, std::string> done = loop ? compile_loop_trace(trace) : compile_function_trace(trace);
  // The trace as recorded (not inlined) is what a later process compiles again.
  if (done && loop) trace_cache.write(compiler_code_id, trace.header_pc, trace);
  last_trace = std::move(trace);
  if (done) {
    last_compile_error.clear();
    return CompileOutcome::Compiled;
  }
  last_compile_error = done.error();
  return CompileOutcome::Failed;
}

bool JitState::load_cached_trace(uint64_t code_id, uint64_t header) {
  if (!warm_start || compiled_loops.contains(std::pair{code_id, header})) return false;
  if (!warm_start_tried_.emplace(code_id, header).second) return false;
  std::optional<Trace> trace = trace_cache.read(code_id, header);
  if (!trace || trace->kind != TraceKind::Loop || trace->header_pc != header) return false;
  const uint64_t saved = compiler_code_id;
  compiler_code_id = code_id;
  const bool done = compile_loop_trace(*trace).has_value();
  compiler_code_id = saved;
  return done;
}

}  // namespace velmor::jit
