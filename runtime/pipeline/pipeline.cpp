#include "runtime/pipeline/pipeline.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/parser/error_position.h"
#include "core/parser/parse_memory.h"
#include "core/parser/transform.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "core/semantic/messages.h"
#include "core/semantic/pragmas.h"
#include "grammar/language.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/pipeline/pipeline_messages.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/vm_context.h"
#include "tools/errors/syntax_error_report.h"

namespace velmor::pipeline {

namespace {

// Both ends are inclusive: new_language_parser accepts 13 and 15 and refuses 12 and 16.
constexpr uint32_t kMinLanguageVersion = 13;
constexpr uint32_t kMaxLanguageVersion = 15;

RoadError road_error(RoadStage stage, std::string text) { return RoadError{stage, std::move(text)}; }


using Clock = std::chrono::steady_clock;

// A negative span gives 0, since the cast to unsigned would turn it into a huge number. Part
// microseconds are cut off: 1999 ns counts as 1.
uint64_t micros_since(Clock::time_point start) {
  const auto elapsed = Clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count());
}

// The settings the program's pragmas make, on whichever road it runs: they hold from this run on,
// as the setters' would.
void apply_run_pragmas(PipelineRecord& p, PipelineExecutor& executor, const semantic::RunPragmas& pragmas) {
  if (pragmas.nd_workers) apply_nd_workers(executor, *pragmas.nd_workers);
  if (pragmas.nd_mode) apply_nd_mode(executor, nd_mode_from_text(*pragmas.nd_mode));
  if (pragmas.nd_memoize) apply_nd_memoize(executor, *pragmas.nd_memoize);
  // Compared with the record's flag so that the VM is switched just on a change. The flag is
  // stored too, so ensure_executor gives the same choice to an executor made after a reset.
  if (pragmas.jit && *pragmas.jit != p.jit_enabled) {
    p.jit_enabled = *pragmas.jit;
    if (p.jit_enabled) vm::enable_jit(executor.vm, p.jit_threshold);
    else vm::disable_jit(executor.vm);
  }
}

// The pragmas of a program known only by its source text (compiled code from a cache): read from
// the source when it names a pragma at all, so that code without one costs no parse.
semantic::RunPragmas source_pragmas(PipelineRecord& p, std::string_view source) {
  // A plain text search: the word inside a string or a comment passes it too, which costs a parse
  // but sets nothing by itself.
  if (source.find("pragma") == std::string_view::npos) return {};
  auto tree = parse_source(p.parser.get(), source, msg::kFailedToParseSource);
  if (!tree) return {};
  auto lowered = lower_tree(**tree, source);
  if (!lowered) return {};
  return semantic::scan_run_pragmas(*lowered);
}

// B1 to B9 on an analysed program. `source` is recorded for error snippets when given. The
// program's pragmas are `pragmas` when given, else those of the program run.
TextResult<vm::Value> run_program(PipelineRecord& p, const ir::IR* program, std::optional<std::string_view> source,
                                  bool normalize, const semantic::RunPragmas* pragmas, vm::CodeRef compiled_code = {},
                                  bool may_hold_decimal = true) {
  PipelineExecutor& executor = ensure_executor(p);
  vm::StructRegistryScope registry(executor.vm.struct_registry.get());
  if (pragmas) apply_run_pragmas(p, executor, *pragmas);
  else if (const ir::IR* run = program ? program : p.prepared_ir ? &*p.prepared_ir : nullptr; run && !compiled_code)
    apply_run_pragmas(p, executor, semantic::scan_run_pragmas(*run));
  if (source) set_pipeline_source(executor, *source, p.source_path ? *p.source_path : std::string(msg::kInputName));
  InterpreterLock lock;
  if (p.source_path) {
    if (auto host = ensure_host(executor); !host) return tl::unexpected(std::move(host.error()));
    if (auto meta = host::set_meta_file(*executor.host, *p.source_path); !meta)
      return tl::unexpected(fmt::format(msg::kFailedToSetMetaFile, py_error_text(meta.error())));
  }
  // Three sources in order: code passed in, a program to compile now, and the prepared program.
  // The last needs prepared_ir to be set, which pipeline_execute_prepared checks before calling.
  vm::CodeRef code = std::move(compiled_code);
  if (code) {
    // Compiled earlier (a compilation cache): nothing to parse or compile.
  } else if (program) {
    compiler::UnifiedCompiler unified = compiler::new_unified_compiler();
    auto compiled = compiler::compile_program(unified, *program, may_hold_decimal);
    if (!compiled)
      return tl::unexpected(fmt::format(msg::kCompilationError, py_error_text(compiled.error())));
    code = std::move(*compiled);
  } else {
    // Compiled on the first prepared run and kept, so later runs skip compilation until
    // pipeline_prepare or pipeline_reset clears it. A failed compilation stores nothing, and the
    // next run tries again.
    if (!p.prepared_code) {
      compiler::UnifiedCompiler unified = compiler::new_unified_compiler();
      auto compiled = compiler::compile_program(unified, *p.prepared_ir);
      if (!compiled)
        return tl::unexpected(fmt::format(msg::kCompilationError, py_error_text(compiled.error())));
      p.prepared_code = std::move(*compiled);
    }
    code = *p.prepared_code;
  }
  auto result = run_code_on_host(executor, std::move(code));
  if (!result) return result;
  return normalize ? normalize_result_value(*result) : *result;
}

}  // namespace

TextResult<ParserRef> new_language_parser() {
  const TSLanguage* language = tree_sitter_velmor();
  const uint32_t version = ts_language_version(language);
  if (version < kMinLanguageVersion || version > kMaxLanguageVersion)
    return tl::unexpected(
        fmt::format(msg::kIncompatibleLanguage, version, kMinLanguageVersion, kMaxLanguageVersion));
  ParserRef parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), language))
    return tl::unexpected(
        fmt::format(msg::kIncompatibleLanguage, version, kMinLanguageVersion, kMaxLanguageVersion));
  return parser;
}

TextResult<std::unique_ptr<PipelineRecord>> pipeline_new() {
  auto parser = new_language_parser();
  if (!parser) return tl::unexpected(fmt::format(msg::kFailedToSetLanguage, parser.error()));
  auto record = std::make_unique<PipelineRecord>();
  record->parser = std::move(*parser);
  return record;
}

RoadResult<TreeRef> parse_source(TSParser* parser, std::string_view source, std::string_view no_tree_text) {
  TreeRef tree;
  // Tree-sitter addresses bytes with 32 bits: a longer text gives no tree.
  if (source.size() > UINT32_MAX) return tl::unexpected(road_error(RoadStage::NoTree, std::string(no_tree_text)));
  parser::ParseMemoryGuard memory(parser, source.size());
  // The null old tree asks for a full parse rather than an incremental one. The size cast loses
  // nothing, as longer texts were turned away above.
  tree.reset(ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size())));
  memory.check();
  if (!tree) return tl::unexpected(road_error(RoadStage::NoTree, std::string(no_tree_text)));
  // Tree-sitter returns a tree for malformed source too, with error nodes in it, so a tree alone
  // does not show that the syntax is right.
  auto report = tools::syntax_error_report(ts_tree_root_node(tree.get()), source);
  memory.check();
  if (report) return tl::unexpected(road_error(RoadStage::SyntaxReport, std::move(*report)));
  return tree;
}

RoadResult<ir::IR> lower_tree(const TSTree& tree, std::string_view source) {
  parser::ParseMemoryGuard memory(nullptr, source.size());
  // Taken before the lowering, since what matters is the difference. If it reads 4 here and 4
  // afterwards, the control-flow check is skipped; if it reads 5 afterwards, the check runs.
  const std::uint64_t jumps = parser::unplaced_jump_count();
  auto program = parser::transform_node(ts_tree_root_node(&tree), source);
  memory.check();
  if (!program) return tl::unexpected(road_error(RoadStage::Transform, std::move(program.error())));
  // Only a return, break or continue lowered outside the bodies that place it can be misplaced.
  if (parser::unplaced_jump_count() == jumps) return std::move(*program);
  if (auto flow = parser::check_control_flow(*program, false, false); !flow)
    return tl::unexpected(road_error(RoadStage::Transform, std::move(flow.error())));
  return std::move(*program);
}

namespace {

// The analysis consumes the lowered program: the two are never held at once.
RoadResult<AnalysedProgram> analyze_owned_program(const PipelineRecord& p, ir::IR&& program) {
  semantic::SemanticAnalyzer analyzer =
      p.optimize_enabled ? semantic::new_optimizing_semantic_analyzer() : semantic::new_semantic_analyzer();
  analyzer.tco_enabled = p.tco_enabled;
  analyzer.cfg_enabled = p.cfg_enabled;
  analyzer.optimize_override = p.optimize_override;
  analyzer.tco_override = p.tco_override;
  auto analysed = semantic::analyze_with_diagnostics(analyzer, std::move(program));
  if (!analysed) return tl::unexpected(road_error(RoadStage::Semantic, std::move(analysed.error())));
  // The first error fails the request as `analyze` does, marked with where it was found so
  // that the report can point at the source.
  for (const semantic::SemanticDiagnostic& diagnostic : analysed->diagnostics) {
    // Other severities are passed over and go no further, as AnalysedProgram has no place for
    // them: a program with no error among its diagnostics still succeeds.
    if (diagnostic.severity != semantic::kSeverityError) continue;
    return tl::unexpected(road_error(
        RoadStage::Semantic,
        parser::format_error_at(diagnostic.start_byte,
                                fmt::format(semantic::msg::kDiagnosticFailure, diagnostic.code, diagnostic.message))));
  }
  return AnalysedProgram{std::move(analysed->program), analysed->may_hold_decimal};
}

RoadResult<ir::IR> parse_and_lower_only(PipelineRecord& p, std::string_view source, std::string_view no_tree_text) {
  auto tree = parse_source(p.parser.get(), source, no_tree_text);
  if (!tree) return tl::unexpected(std::move(tree.error()));
  auto program = lower_tree(**tree, source);
  // The syntax tree is done with: it is not kept through the analysis.
  tree->reset();
  return program;
}

}  // namespace

RoadResult<ir::IR> analyze_program(const PipelineRecord& p, const ir::IR& program) {
  auto analysed = analyze_owned_program(p, ir::clone_ir(program));
  if (!analysed) return tl::unexpected(std::move(analysed.error()));
  return std::move(analysed->program);
}

// Without `semantic` the program comes back straight after lowering, unanalysed. With it, the
// program is passed on without its decimal flag, which is why run_program compiles prepared IR
// without one.
RoadResult<ir::IR> parse_and_lower(PipelineRecord& p, std::string_view source, bool semantic,
                                   std::string_view no_tree_text) {
  if (!semantic) return parse_and_lower_only(p, source, no_tree_text);
  auto analysed = parse_and_analyse(p, source, no_tree_text);
  if (!analysed) return tl::unexpected(std::move(analysed.error()));
  return std::move(analysed->program);
}

RoadResult<AnalysedProgram> parse_and_analyse(PipelineRecord& p, std::string_view source, std::string_view no_tree_text) {
  auto program = parse_and_lower_only(p, source, no_tree_text);
  if (!program) return tl::unexpected(std::move(program.error()));
  return analyze_owned_program(p, std::move(*program));
}

PipelineExecutor& ensure_executor(PipelineRecord& p) {
  if (!p.executor) {
    auto executor = std::make_unique<PipelineExecutor>();
    if (p.jit_enabled) vm::enable_jit(executor->vm, p.jit_threshold);
    // Settings given before the executor existed take effect now rather than never.
    PendingNdSettings pending = std::exchange(p.pending_nd, {});
    // The exchange leaves the pending settings empty, so they are applied once. They go into `nd`
    // alone, as a new executor has no host; ensure_host copies them over when it builds one.
    if (pending.workers) executor->nd.workers = *pending.workers;
    if (pending.mode) executor->nd.mode = *pending.mode;
    if (pending.memoize) executor->nd.memoize = *pending.memoize;
    p.executor = std::move(executor);
  }
  return *p.executor;
}

namespace {

TextResult<vm::Value> execute_source(PipelineRecord& p, std::string_view source, bool normalize) {
  auto analysed = parse_and_analyse(p, source, msg::kFailedToParseSource);
  if (!analysed) return tl::unexpected(std::move(analysed.error().text));
  return run_program(p, &analysed->program, source, normalize, nullptr, {}, analysed->may_hold_decimal);
}

}  // namespace

TextResult<vm::Value> pipeline_execute_source(PipelineRecord& p, std::string_view source) {
  return execute_source(p, source, true);
}

// Returns the value as the run gave it, so a handle stays a handle even when its object has a
// native form.
TextResult<vm::Value> pipeline_execute_quiet(PipelineRecord& p, std::string_view source) {
  return execute_source(p, source, false);
}

TextResult<> pipeline_prepare(PipelineRecord& p, std::string_view source) {
  // Cleared before parsing, so a failed prepare leaves nothing to run instead of the former
  // program. The code goes too, since run_program would reuse it for the new IR.
  p.prepared_ir.reset();
  p.prepared_code.reset();
  auto program = parse_and_lower(p, source, true, msg::kFailedToParseSource);
  if (!program) return tl::unexpected(std::move(program.error().text));
  p.prepared_ir = std::move(*program);
  return {};
}

TextResult<vm::Value> pipeline_execute_prepared(PipelineRecord& p) {
  if (!p.prepared_ir) return tl::unexpected(std::string(msg::kNoPreparedIrCallPrepare));
  return run_program(p, nullptr, std::nullopt, true, nullptr);
}

TextResult<vm::CodeRef> pipeline_compile(PipelineRecord& p, std::string_view source) {
  auto analysed = parse_and_analyse(p, source, msg::kFailedToParseSource);
  if (!analysed) return tl::unexpected(std::move(analysed.error().text));
  // Declared before the compiler and its result, so they are destroyed while the lock is still
  // held. py_error_text calls Python's C API, which needs the lock as well.
  InterpreterLock lock;
  compiler::UnifiedCompiler unified = compiler::new_unified_compiler();
  auto compiled = compiler::compile_program(unified, analysed->program, analysed->may_hold_decimal);
  if (!compiled) return tl::unexpected(fmt::format(msg::kCompilationError, py_error_text(compiled.error())));
  return std::move(*compiled);
}

TextResult<vm::Value> pipeline_execute_code(PipelineRecord& p, vm::CodeRef code, std::string_view source) {
  const semantic::RunPragmas pragmas = source_pragmas(p, source);
  return run_program(p, nullptr, source, true, &pragmas, std::move(code));
}

TextResult<TimedRun> pipeline_execute_timed(PipelineRecord& p, std::string_view source) {
  const Clock::time_point total_start = Clock::now();
  const Clock::time_point parse_start = Clock::now();
  auto tree = parse_source(p.parser.get(), source, msg::kFailedToParseSource);
  if (!tree) return tl::unexpected(std::move(tree.error().text));
  TimedRun timed{};
  timed.parse_us = micros_since(parse_start);

  const Clock::time_point compile_start = Clock::now();
  auto lowered = lower_tree(**tree, source);
  tree->reset();
  if (!lowered) return tl::unexpected(std::move(lowered.error().text));
  // Scanned before the analysis, which consumes the lowered program, and handed to run_program so
  // that the scan is not timed as execution.
  const semantic::RunPragmas pragmas = semantic::scan_run_pragmas(*lowered);
  auto analysed = analyze_owned_program(p, std::move(*lowered));
  if (!analysed) return tl::unexpected(std::move(analysed.error().text));
  timed.compile_us = micros_since(compile_start);

  const Clock::time_point execute_start = Clock::now();
  auto result = run_program(p, &analysed->program, source, true, &pragmas, {}, analysed->may_hold_decimal);
  if (!result) return tl::unexpected(std::move(result.error()));
  timed.value = *result;
  timed.execute_us = micros_since(execute_start);
  // Measured from the start rather than summed: parts of 10.9, 20.9 and 30.9 us are stored as 10,
  // 20 and 30, which add up to 60, while the total is at least 62.
  timed.total_us = micros_since(total_start);
  return timed;
}

// Takes over `v` and returns one value in its place: either `v` itself, with the trial conversion
// dropped, or the native word, with the handle dropped. Values other than handles pass straight
// through.
vm::Value normalize_result_value(vm::Value v) {
  if (!v.is(vm::Tag::Handle)) return v;
  vm::PyRef object = vm::object_table_get(v.index());
  if (!object) return v;
  auto native = vm::from_pyobject(object.get());
  if (!native) return v;  // the conversion's error is dropped
  if (native->is(vm::Tag::Handle) || *native == v) {
    // Still an object of its own: keep the handle the run gave.
    vm::drop_value(*native);
    return v;
  }
  vm::drop_value(v);
  return *native;
}

// The parser, the source path and the flags stay, so the next request builds a new executor with
// the same JIT choice but with none of the old globals.
void pipeline_reset(PipelineRecord& p) {
  p.executor.reset();
  p.prepared_ir.reset();
  p.prepared_code.reset();
}

}  // namespace velmor::pipeline
