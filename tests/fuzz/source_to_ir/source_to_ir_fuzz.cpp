// Source text through the front end as the pipeline runs it: parse, syntax report, lowering
// (transforms), the control-flow check and semantic analysis (plain and optimising), with the
// binary and JSON round trips of the lowered and the analysed program.
#include <tree_sitter/api.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/parser/transform.h"
#include "core/ir/utf8.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "core/semantic/semantic_analyzer.h"
#include "grammar/language.h"
#include "tests/fuzz/fuzz_support.h"
#include "tools/errors/syntax_error_report.h"

namespace {

struct TreeDelete {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};

TSParser* language_parser() {
  static TSParser* parser = [] {
    TSParser* p = ts_parser_new();
    if (!ts_parser_set_language(p, tree_sitter_velmor())) velmor::fuzz::broken("the grammar does not load");
    return p;
  }();
  return parser;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmor;
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  // Every entry point takes the source as a Python str, so it is always UTF-8.
  if (!ir::is_valid_utf8(source)) return 0;
  std::unique_ptr<TSTree, TreeDelete> tree(
      ts_parser_parse_string(language_parser(), nullptr, source.data(), static_cast<std::uint32_t>(size)));
  if (!tree) return 0;
  const TSNode root = ts_tree_root_node(tree.get());
  if (tools::syntax_error_report(root, source)) return 0;
  auto program = parser::transform_node(root, source);
  tree.reset();
  if (!program) return 0;
  if (!parser::check_control_flow(*program, false, false)) return 0;
  fuzz::check_round_trips(*program);

  for (bool optimizing : {false, true}) {
    semantic::SemanticAnalyzer analyzer =
        optimizing ? semantic::new_optimizing_semantic_analyzer() : semantic::new_semantic_analyzer();
    auto analysed = semantic::analyze(analyzer, *program);
    if (analysed) fuzz::check_round_trips(*analysed);
  }
  return 0;
}
