// Where the front end's memory goes: bytes held after each stage and the peak, per source byte,
// for a program read from a file (or generated: N lines of `x = 1`).
//   bench_front_end_stages FILE.vlm | --lines N
// Held bytes come from the allocator (mallinfo2), the peak from the process (VmHWM).
#include <malloc.h>
#include <pybind11/embed.h>
#include <tree_sitter/api.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "core/parser/transform.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "grammar/language.h"
#include "runtime/code/compile_ir.h"
#include "tools/errors/syntax_error_report.h"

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

}  // namespace

int main(int argc, char** argv) {
  using namespace velmor;
  std::string source;
  if (argc == 3 && std::strcmp(argv[1], "--lines") == 0) {
    for (long i = 0, n = std::stol(argv[2]); i < n; ++i) source += "x = 1\n";
  } else if (argc == 2) {
    std::ifstream file(argv[1], std::ios::binary);
    source.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  } else {
    std::fprintf(stderr, "usage: bench_front_end_stages FILE.vlm | --lines N\n");
    return 2;
  }
  pybind11::scoped_interpreter interpreter;
  const double n = static_cast<double>(source.size());
  const std::size_t base = held();
  const long base_peak = peak_kb();
  auto report = [&](const char* stage) {
    std::printf("%-26s held %8.1f B/B   peak %8.1f B/B\n", stage, static_cast<double>(held() - base) / n,
                static_cast<double>(peak_kb() - base_peak) * 1024 / n);
  };
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  report("parse");
  auto syntax = tools::syntax_error_report(ts_tree_root_node(tree), source);
  report("syntax report");
  auto lowered = parser::transform_node(ts_tree_root_node(tree), source);
  report("lowering");
  ts_tree_delete(tree);
  report("tree freed");
  if (syntax || !lowered) {
    std::fprintf(stderr, "the program does not lower\n");
    return 1;
  }
  (void)parser::check_control_flow(*lowered, false, false);
  report("control-flow check");
  semantic::SemanticAnalyzer analyzer = semantic::new_optimizing_semantic_analyzer();
  // As the pipeline does: the analysis consumes the lowered program.
  auto analysed = semantic::analyze(analyzer, std::move(*lowered));
  report("semantic analysis");
  if (!analysed) return 1;
  auto code = vm::compile_ir(*analysed);
  report("bytecode");
  ts_parser_delete(parser);
  return code ? 0 : 1;
}
