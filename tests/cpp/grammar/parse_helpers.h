// Parsing helpers shared by the grammar tests.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <tree_sitter/api.h>

#include "grammar/language.h"

namespace velmor::grammar_test {

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using Tree = std::unique_ptr<TSTree, TreeDeleter>;

inline Tree parse(std::string_view source) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  Tree tree(ts_parser_parse_string(parser, nullptr, source.data(),
                                   static_cast<uint32_t>(source.size())));
  ts_parser_delete(parser);
  return tree;
}

// The named-node outline of a tree, with field names, e.g. "(source_file (statement ...))".
inline std::string outline(const Tree& tree) {
  char* text = ts_node_string(ts_tree_root_node(tree.get()));
  std::string result = text;
  std::free(text);
  return result;
}

}  // namespace velmor::grammar_test
