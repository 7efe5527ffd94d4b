// Parse throughput on a generated source of about 1 MB: the bare parse, the parse followed by
// the syntax-error report (what every caller does), and TreeSitterParser.parse at level 0,
// which also copies the tree into Python objects.
//
//   bench_parse_bench [MEGABYTES]      (default 1)
#include <pybind11/embed.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "grammar/language.h"
#include "runtime/module_registration.h"
#include "runtime/parser/tree_sitter_parser.h"
#include "tools/errors/syntax_error_report.h"

namespace py = pybind11;

namespace {

// One block of typical code; the generator renumbers its names so no two blocks are equal.
constexpr const char* kBlock = R"(# block @
struct Point@ implements(Show) {
  x: int = 0
  y: int = 0
  op + (other) => { Point@(self.x + other.x, self.y + other.y) }
  norm(): float => { (self.x ** 2 + self.y ** 2) ** 0.5 }
}
enum Color@ { Red; Green; Blue }
fib@ = (n: int): int => {
  if n < 2 { return n }
  elif n == 2 { return 1 }
  else { return fib@(n - 1) + fib@(n - 2) }
}
total@ = 0
for (k, v) in items(data@) {
  total@ = total@ + k * v // 3 % 7
  if not v in seen { seen.add(v) }
}
result@ = match value@ {
  Point@ { x, y } if x > 0 => { x + y }
  Color@.Red | Color@.Green => { 1 }
  (a, *rest) => { a }
  _ => { None }
}
text@ = f"value {total@!r:>10} and {fib@(10)}"
squares@ = [1, 2, 3].[** 2]
evens@ = list(*squares@, 4, 5).[if % 2 == 0]
table@ = {"a": 1, "b": 2, **extra}
try { risky@() } except { e: ValueError | KeyError => { log(e) } _ => { raise } } finally { done() }
while total@ > 0 { total@ = total@ - 1; if total@ == 3 { break } }
with h = open("f@.txt") { h.write(text@) }
)";

// Appends whole blocks until the source holds at least `bytes` bytes, so it overshoots by less
// than one block and does not stop in the middle of a statement. A request for zero bytes gives an
// empty string.
std::string generate_source(size_t bytes) {
  std::string source;
  std::string block = kBlock;
  for (size_t n = 0; source.size() < bytes; ++n) {
    std::string numbered;
    for (char c : block) {
      // In block 12, `fib@(n - 1)` becomes `fib12(n - 1)`, so the calls inside a block still match
      // the definition in that block.
      if (c == '@') {
        numbered += std::to_string(n);
      } else {
        numbered += c;
      }
    }
    source += numbered;
  }
  return source;
}

template <class F>
double best_seconds(int runs, F&& run) {
  // Starts above any real time, so the first run replaces it. The minimum is kept because other
  // load on the machine tends to lengthen a run, not shorten it.
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    run();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void report(const char* what, size_t bytes, double seconds) {
  std::printf("%-36s %8.3f s  %6.2f MB/s\n", what, seconds, bytes / seconds / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  double megabytes = argc > 1 ? std::atof(argv[1]) : 1.0;
  std::string source = generate_source(static_cast<size_t>(megabytes * 1e6));
  constexpr int kRuns = 3;
  std::printf("source: %zu bytes, best of %d runs\n", source.size(), kRuns);

  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  // Shared by both lambdas and not set back to true: one tree with errors is enough for the
  // warning and exit code 1 at the end.
  bool clean = true;
  auto parse_only = [&] {
    // The null old tree makes each run parse from scratch instead of reusing the previous result.
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                          static_cast<uint32_t>(source.size()));
    clean = clean && !ts_node_has_error(ts_tree_root_node(tree));
    ts_tree_delete(tree);
  };
  auto parse_and_report = [&] {
    TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(),
                                          static_cast<uint32_t>(source.size()));
    clean = clean && !velmor::tools::syntax_error_report(ts_tree_root_node(tree), source);
    // The report reads nodes of this tree, so the tree is freed only after it. The release counts
    // in the measured time, as it does in parse_only.
    ts_tree_delete(tree);
  };
  report("parse", source.size(), best_seconds(kRuns, parse_only));
  report("parse + syntax-error report", source.size(), best_seconds(kRuns, parse_and_report));
  ts_parser_delete(parser);

  // Declared before the Python objects below, so it is destroyed after them: releasing them needs
  // a live interpreter.
  py::scoped_interpreter interpreter;
  // Python keeps a pointer to the module definition while the module lives, so the definition is
  // on the heap and not a local.
  py::module_ module = py::module_::create_extension_module("_vorn", nullptr, new PyModuleDef{});
  velmor::register_parser(module);
  py::object binding = module.attr("TreeSitterParser")();
  // Converted once, outside the timed runs.
  py::str text(source);
  // The object parse returns is a temporary of the lambda, so each run also pays for releasing it.
  report("TreeSitterParser.parse(source, 0)", source.size(),
         best_seconds(kRuns, [&] { binding.attr("parse")(text, 0); }));

  if (!clean) std::printf("warning: the generated source has syntax errors\n");
  return clean ? 0 : 1;
}
