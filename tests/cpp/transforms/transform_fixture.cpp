/*
 * Parses source text with the grammar and lowers the tree to IR, as text or as a single statement.
 * Both helpers keep their ParsedSource as a local, so the tree is gone once they return, and only
 * strings or IR leave them.
 */
#include "transform_fixture.h"

#include <gtest/gtest.h>

#include "core/ir/ir_debug_text.h"
#include "grammar/language.h"

namespace velmor::parser::testing {

ParsedSource::ParsedSource(std::string source) : source_(std::move(source)), parser_(ts_parser_new()) {
  ts_parser_set_language(parser_, tree_sitter_velmor());
  // Reads the member, since the parameter has been moved from. The explicit length keeps a NUL
  // byte from ending the text.
  tree_ = ts_parser_parse_string(parser_, nullptr, source_.data(), static_cast<uint32_t>(source_.size()));
}

ParsedSource::~ParsedSource() {
  ts_tree_delete(tree_);
  ts_parser_delete(parser_);
}

TSNode ParsedSource::root() const { return ts_tree_root_node(tree_); }

bool ParsedSource::has_syntax_error() const { return ts_node_has_error(root()); }

std::string transform_text(std::string_view source) {
  ParsedSource parsed{std::string(source)};
  if (parsed.has_syntax_error()) return "syntax error in test source";
  TransformResult result = transform_to_ir(parsed.root(), parsed.source());
  if (!result) return result.error();
  std::string text;
  for (const ir::IR& statement : result->list()) {
    if (!text.empty()) text += '\n';
    text += ir::ir_debug_text(statement);
  }
  return text;
}

ir::IR transform_statement(std::string_view source) {
  ParsedSource parsed{std::string(source)};
  EXPECT_FALSE(parsed.has_syntax_error()) << source;
  TransformResult result = transform_to_ir(parsed.root(), parsed.source());
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  // EXPECT_TRUE does not stop the function, so the result is tested again before its list is read.
  if (!result || result->list().size() != 1) {
    ADD_FAILURE() << "expected one statement from: " << source;
    return ir::make_none();
  }
  return std::move(result->list().front());
}

}  // namespace velmor::parser::testing
