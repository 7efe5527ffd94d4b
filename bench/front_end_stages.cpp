// Where the front end's time and memory go, stage by stage, for a program read from a file (or
// generated: N lines of `x = 1`), on the road `Pipeline().compile` takes.
//   bench_front_end_stages FILE.vlm | --lines N   [--repeat N]
// Each stage is timed in CPU time (the best of --repeat runs of the whole road, default 3), and
// its share of the road is printed beside tree-sitter's parse, which is measured alone. Held
// bytes come from the allocator (mallinfo2) after the first run's stage, the peak from the
// process (VmHWM), the page faults (the first touch of each fresh page) from the first run.
// Under callgrind each stage of the first run is dumped as a part of its own, named after the
// stage, so that the machine instructions of each stage can be read apart:
//   valgrind --tool=callgrind --callgrind-out-file=cg.out bench_front_end_stages FILE --repeat 1
//   grep -H -e '^desc: Trigger' -e '^totals:' cg.out.*
#include <malloc.h>
#include <sys/resource.h>
#include <pybind11/embed.h>
#include <tree_sitter/api.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>

#include "core/parser/transform.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "grammar/language.h"
#include "runtime/compiler/unified_compiler.h"
#include "tools/errors/syntax_error_report.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#define VELMOR_STAGE_DUMP(name) CALLGRIND_DUMP_STATS_AT(name)
#define VELMOR_STAGE_ZERO() CALLGRIND_ZERO_STATS
#else
#define VELMOR_STAGE_DUMP(name) ((void)(name))
#define VELMOR_STAGE_ZERO() ((void)0)
#endif

namespace {

std::size_t held() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

long peak_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

long minor_faults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

constexpr std::array<const char*, 8> kStages = {
    "parse (tree-sitter)", "syntax report", "lowering", "tree freed", "control-flow check", "semantic analysis",
    "bytecode", "IR freed",
};

struct Run {
  std::array<double, kStages.size()> seconds{};
  std::array<double, kStages.size()> held{};
  std::array<double, kStages.size()> peak{};
  std::array<long, kStages.size()> faults{};
  bool ok = false;
};

Run run_road(const std::string& source, bool dump) {
  using namespace velmor;
  Run run;
  const std::size_t base = held();
  const long base_peak = peak_kb();
  std::size_t index = 0;
  long faults = minor_faults();
  double start = cpu_seconds();
  auto stage = [&] {
    const double now = cpu_seconds();
    run.seconds[index] = now - start;
    const long faults_now = minor_faults();
    run.faults[index] = faults_now - faults;
    // The part is closed before the allocator is asked what it holds (mallinfo2 walks every
    // arena), and what that asking costs is left out of the next part.
    if (dump) VELMOR_STAGE_DUMP(kStages[index]);
    run.held[index] = static_cast<double>(held()) - static_cast<double>(base);
    run.peak[index] = static_cast<double>(peak_kb() - base_peak) * 1024;
    if (dump) VELMOR_STAGE_ZERO();
    ++index;
    faults = minor_faults();
    start = cpu_seconds();
  };
  if (dump) VELMOR_STAGE_ZERO();
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  stage();
  auto syntax = tools::syntax_error_report(ts_tree_root_node(tree), source);
  stage();
  const std::uint64_t jumps = parser::unplaced_jump_count();
  auto lowered = parser::transform_node(ts_tree_root_node(tree), source);
  stage();
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  stage();
  if (syntax || !lowered) {
    std::fprintf(stderr, "the program does not lower\n");
    return run;
  }
  // As the pipeline does: a tree whose jumps the lowering placed is not walked.
  if (parser::unplaced_jump_count() != jumps) (void)parser::check_control_flow(*lowered, false, false);
  stage();
  semantic::SemanticAnalyzer analyzer = semantic::new_optimizing_semantic_analyzer();
  // As the pipeline does: the analysis consumes the lowered program, and the compiler is told
  // what the analysis learnt of it.
  auto analysed = semantic::analyze_with_diagnostics(analyzer, std::move(*lowered));
  stage();
  if (!analysed) return run;
  compiler::UnifiedCompiler unified = compiler::new_unified_compiler();
  auto code = compiler::compile_program(unified, analysed->program, analysed->may_hold_decimal);
  stage();
  // The pipeline drops the analysed program once its code is made: that release is on the road.
  { const auto dropped = std::move(analysed->program); }
  stage();
  run.ok = static_cast<bool>(code);
  return run;
}

}  // namespace

int main(int argc, char** argv) {
  std::string source;
  int repeat = 3;
  int arg = 1;
  if (argc >= 3 && std::strcmp(argv[1], "--lines") == 0) {
    for (long i = 0, n = std::stol(argv[2]); i < n; ++i) source += "x = 1\n";
    arg = 3;
  } else if (argc >= 2) {
    std::ifstream file(argv[1], std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    arg = 2;
  }
  if (arg < argc && argc == arg + 2 && std::strcmp(argv[arg], "--repeat") == 0) {
    repeat = std::max(1, std::stoi(argv[arg + 1]));
    arg += 2;
  }
  if (source.empty() || arg != argc) {
    std::fprintf(stderr, "usage: bench_front_end_stages FILE.vlm | --lines N   [--repeat N]\n");
    return 2;
  }
  pybind11::scoped_interpreter interpreter;
  const double n = static_cast<double>(source.size());
  Run best;
  for (int i = 0; i < repeat; ++i) {
    Run run = run_road(source, i == 0);
    if (!run.ok) return 1;
    if (i == 0) {
      best = run;
      continue;
    }
    for (std::size_t s = 0; s < kStages.size(); ++s) best.seconds[s] = std::min(best.seconds[s], run.seconds[s]);
  }
  double total = 0;
  for (double s : best.seconds) total += s;
  std::printf("%.2f MB, best of %d runs; share = part of the whole road's CPU time\n", n / 1e6, repeat);
  std::printf("%-22s %9s %7s %9s %12s %12s %8s\n", "stage", "ms", "share", "MB/s", "held B/B", "peak B/B",
              "faults");
  for (std::size_t s = 0; s < kStages.size(); ++s) {
    const double mbs = best.seconds[s] > 0 ? n / 1e6 / best.seconds[s] : 0;
    std::printf("%-22s %9.1f %6.1f%% %9.1f %12.1f %12.1f %8ld\n", kStages[s], best.seconds[s] * 1e3,
                100 * best.seconds[s] / total, mbs, best.held[s] / n, best.peak[s] / n, best.faults[s]);
  }
  std::printf("%-22s %9.1f %6.1f%% %9.2f\n", "whole road", total * 1e3, 100.0, n / 1e6 / total);
  std::printf("%-22s %9.1f %6.1f%% %9.2f\n", "ours (all but parse)", (total - best.seconds[0]) * 1e3,
              100 * (total - best.seconds[0]) / total, n / 1e6 / (total - best.seconds[0]));
  return 0;
}
