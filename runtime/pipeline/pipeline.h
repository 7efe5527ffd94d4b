// The Pipeline record: the native state behind the Python class Pipeline, and the road every
// request takes through it. The front half (parse, syntax report, transforms, control-flow
// check, semantic analysis) turns source text into analysed IR; the back half (executor,
// compile, run on the host, result normalisation) turns that IR into a result Value.
//
// A pipeline is persistent: the executor made by its first run keeps the VM, the host and its
// globals, so later requests see what earlier ones defined, until reset() drops it. Settings
// live in the record itself and survive reset().
//
// Failures are texts tagged with the stage that produced them, so that `check` and
// `process_input` can shape them into SyntaxError and the others raise RuntimeError.
#pragma once

#include <tree_sitter/api.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "core/ir/ir.h"
#include "core/semantic/semantic_analyzer.h"
#include "runtime/code/code_object.h"
#include "runtime/pipeline/pipeline_executor.h"

namespace velmor::pipeline {

enum class RoadStage : uint8_t {
  NoTree,        // tree-sitter gave no tree
  SyntaxReport,  // the syntax-error report of the tree
  Transform,     // transforms or control-flow check ("@at:" marked)
  Semantic,      // the semantic analysis
  Back,          // executor, compilation or the run
};

struct RoadError {
  RoadStage stage;
  std::string text;
};

template <class T = void>
using RoadResult = tl::expected<T, RoadError>;

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using TreeRef = std::unique_ptr<TSTree, TreeDeleter>;

struct ParserDeleter {
  void operator()(TSParser* parser) const { ts_parser_delete(parser); }
};
using ParserRef = std::unique_ptr<TSParser, ParserDeleter>;

// ND settings that a setter gave before the executor existed; applied when it is created.
struct PendingNdSettings {
  std::optional<uint64_t> workers;
  std::optional<host::NdMode> mode;
  std::optional<bool> memoize;
};

struct PipelineRecord {
  std::unique_ptr<PipelineExecutor> executor;
  std::optional<std::string> source_path;
  std::optional<ir::IR> prepared_ir;
  ParserRef parser;
  std::optional<vm::CodeRef> prepared_code;
  uint32_t jit_threshold = vm::kDefaultHotThreshold;
  bool jit_enabled = false;
  bool tco_enabled = true;
  bool optimize_enabled = true;
  bool cfg_enabled = false;
  semantic::Override tco_override = semantic::Override::Unset;
  semantic::Override optimize_override = semantic::Override::Unset;
  PendingNdSettings pending_nd;
};

// A parser of the grammar, or the incompatibility text when its ABI is outside 13 to 15.
TextResult<ParserRef> new_language_parser();
// The record with its parser; fails with "Failed to set language: {}".
TextResult<std::unique_ptr<PipelineRecord>> pipeline_new();

// A1-A2 with the given parser. `no_tree_text` is what a missing tree reports.
RoadResult<TreeRef> parse_source(TSParser* parser, std::string_view source, std::string_view no_tree_text);
// A3-A4.
RoadResult<ir::IR> lower_tree(const TSTree& tree, std::string_view source);
// A5-A6 with a fresh analyzer carrying the record's settings.
RoadResult<ir::IR> analyze_program(const PipelineRecord& p, const ir::IR& program);
// A1-A6 (A5-A6 only when `semantic`).
RoadResult<ir::IR> parse_and_lower(PipelineRecord& p, std::string_view source, bool semantic,
                                   std::string_view no_tree_text);

// An analysed program with what the analysis learnt of it for the bytecode compiler.
struct AnalysedProgram {
  ir::IR program;
  bool may_hold_decimal = true;
};
// A1-A6, always with the analysis.
RoadResult<AnalysedProgram> parse_and_analyse(PipelineRecord& p, std::string_view source, std::string_view no_tree_text);

// B1: the executor, created (JIT and pending ND settings applied) when missing.
PipelineExecutor& ensure_executor(PipelineRecord& p);

TextResult<vm::Value> pipeline_execute_source(PipelineRecord& p, std::string_view source);
TextResult<vm::Value> pipeline_execute_quiet(PipelineRecord& p, std::string_view source);
TextResult<vm::Value> pipeline_execute_prepared(PipelineRecord& p);
TextResult<> pipeline_prepare(PipelineRecord& p, std::string_view source);
// Parsing, analysis and compilation alone, for a caller that keeps the code (a compilation
// cache); pipeline_execute_code runs such code as pipeline_execute_source runs its source.
TextResult<vm::CodeRef> pipeline_compile(PipelineRecord& p, std::string_view source);
TextResult<vm::Value> pipeline_execute_code(PipelineRecord& p, vm::CodeRef code, std::string_view source);

struct TimedRun {
  vm::Value value;
  uint64_t parse_us = 0;
  uint64_t compile_us = 0;
  uint64_t execute_us = 0;
  uint64_t total_us = 0;
};
TextResult<TimedRun> pipeline_execute_timed(PipelineRecord& p, std::string_view source);

// A handle whose object converts back to a native word is replaced by that word.
vm::Value normalize_result_value(vm::Value v);

// Drops the executor (drained unless a guard took the closures) and the prepared program.
void pipeline_reset(PipelineRecord& p);

}  // namespace velmor::pipeline
