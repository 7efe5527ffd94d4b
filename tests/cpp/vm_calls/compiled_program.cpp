/*
 * Takes source text through parsing, IR transform, semantic analysis and compilation to a VM code
 * object. Each stage needs the result of the one before, so the first failure is reported as a
 * test failure and an empty reference is returned. ADD_FAILURE does not stop the caller, which
 * must check the reference before running it.
 */
#include "compiled_program.h"

#include <gtest/gtest.h>
#include <tree_sitter/api.h>

#include "core/parser/transform.h"
#include "core/pipeline/semantic/semantic_driver.h"
#include "core/semantic/semantic_analyzer.h"
#include "engine/compiler/pure_compiler.h"
#include "grammar/language.h"
#include "runtime/code/code_object_conversion.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::testing {

vm::CodeRef compile_source(std::string_view source) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  std::optional<ir::IR> program;
  // tree-sitter returns a tree even for malformed text, so syntax errors have to be looked for in
  // it.
  if (ts_node_has_error(ts_tree_root_node(tree))) {
    ADD_FAILURE() << "syntax error in: " << source;
  } else if (auto r = parser::transform_to_ir(ts_tree_root_node(tree), source)) {
    program = std::move(*r);
  } else {
    ADD_FAILURE() << r.error() << " in: " << source;
  }
  // Both failure branches fall through to here, so the tree and parser are freed before the early
  // return.
  ts_tree_delete(tree);
  ts_parser_delete(parser);
  if (!program) return {};

  semantic::SemanticAnalyzer analyzer = semantic::new_semantic_analyzer();
  auto analysed = semantic::analyze(analyzer, *program);
  if (!analysed) {
    ADD_FAILURE() << analysed.error();
    return {};
  }
  engine::PureCompiler compiler = engine::new_pure_compiler();
  auto output = engine::pure_compile_program(compiler, *analysed);
  if (!output) {
    ADD_FAILURE() << output.error().to_string();
    return {};
  }
  auto object = vm::pure_output_to_code_object(*output);
  if (!object) {
    ADD_FAILURE() << vm::pyerr_display(object.error());
    return {};
  }
  auto code = vm::code_object_from_python(object->get());
  if (!code) {
    ADD_FAILURE() << vm::pyerr_display(code.error());
    return {};
  }
  return std::move(*code);
}

}  // namespace velmor::testing
