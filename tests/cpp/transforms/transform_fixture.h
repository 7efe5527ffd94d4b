// Parsing helpers for the transform tests: one parse of a source text, and the transform result
// shown as text (the IR debug text of each statement, or the error).
#pragma once

#include <string>
#include <string_view>

#include <tree_sitter/api.h>

#include "core/ir/ir.h"
#include "core/parser/transform.h"

namespace velmor::parser::testing {

// Owns the parser and the tree of one source text; the source outlives the tree.
class ParsedSource {
 public:
  explicit ParsedSource(std::string source);
  ~ParsedSource();
  ParsedSource(const ParsedSource&) = delete;
  ParsedSource& operator=(const ParsedSource&) = delete;

  TSNode root() const;
  bool has_syntax_error() const;
  const std::string& source() const { return source_; }

 private:
  std::string source_;
  TSParser* parser_;
  TSTree* tree_;
};

// transform_to_ir of the source: the statements' debug texts joined by line feeds, or the
// error text itself. A source the grammar rejects gives "syntax error in test source".
std::string transform_text(std::string_view source);

// The IR of the source's only statement (transform_to_ir); fails the test otherwise.
ir::IR transform_statement(std::string_view source);

}  // namespace velmor::parser::testing
