// TreeSitterParser: the Python face of the grammar. Owns one tree-sitter parser for the
// language; every parse starts from scratch, runs the syntax-error report first, and returns
// the parse tree as TreeNode objects (level 0) or the transformed program as Python node
// objects (every other level).
#pragma once

#include <memory>
#include <pybind11/pybind11.h>
#include <tree_sitter/api.h>

namespace velmor::parser {

class TreeSitterParser {
 public:
  TreeSitterParser();  // raises RuntimeError when the runtime refuses the language

  // `source` must be a str and `level` an int that fits in 32 bits.
  pybind11::object parse(const pybind11::object& source, const pybind11::object& level);

 private:
  struct ParserDeleter {
    void operator()(TSParser* parser) const { ts_parser_delete(parser); }
  };
  std::unique_ptr<TSParser, ParserDeleter> parser_;
  bool in_use_ = false;  // a parse runs with the interpreter lock released
};

}  // namespace velmor::parser
