// The program corpus: every .vlm file of tests/cpp/transforms/corpus/ and tests/programs/ must
// parse without a syntax error and transform without an error, and together the corpus files
// must use every named rule of the grammar, so a construct nobody exercises cannot hide.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "grammar/language.h"
#include "transform_fixture.h"

namespace velmor::parser {
namespace {

namespace fs = std::filesystem;

fs::path source_root() {
  if (const char* root = std::getenv("VELMOR_SOURCE_DIR"); root != nullptr && *root != '\0') return root;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

std::vector<fs::path> corpus_files() {
  std::vector<fs::path> files;
  for (const fs::path& dir : {source_root() / "tests" / "cpp" / "transforms" / "corpus", source_root() / "tests" / "programs"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file() && entry.path().extension() == ".vlm") files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

template <class Visit>
void for_each_node(TSNode root, Visit visit) {
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  for (;;) {
    visit(ts_tree_cursor_current_node(&cursor));
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
    }
  }
}

void collect_kinds(TSNode root, std::set<std::string>& kinds) {
  for_each_node(root, [&](TSNode node) {
    if (ts_node_is_named(node)) kinds.insert(ts_node_type(node));
  });
}

TEST(TransformCorpus, EveryProgramParsesAndTransformsAndAllRulesAreUsed) {
  std::vector<fs::path> files = corpus_files();
  ASSERT_FALSE(files.empty()) << "no .vlm files under " << source_root();
  std::set<std::string> used;
  for (const fs::path& file : files) {
    testing::ParsedSource parsed{read_file(file)};
    EXPECT_FALSE(parsed.has_syntax_error()) << file;
    TransformResult result = transform_to_ir(parsed.root(), parsed.source());
    EXPECT_TRUE(result.has_value()) << file << ": " << (result ? "" : result.error());
    collect_kinds(parsed.root(), used);
  }

  const TSLanguage* language = tree_sitter_velmor();
  std::vector<std::string> unused;
  for (TSSymbol symbol = 0; symbol < ts_language_symbol_count(language); ++symbol) {
    if (ts_language_symbol_type(language, symbol) != TSSymbolTypeRegular) continue;
    std::string name = ts_language_symbol_name(language, symbol);
    if (used.count(name) == 0) unused.push_back(name);
  }
  std::sort(unused.begin(), unused.end());
  unused.erase(std::unique(unused.begin(), unused.end()), unused.end());
  std::string list;
  for (const std::string& name : unused) list += " " + name;
  EXPECT_TRUE(unused.empty()) << "grammar rules no corpus program uses:" << list;
}

// The lowering finds a node's rule (and whether it is a comment) in a table indexed by the node's
// grammar symbol and built from the symbols' names: sound only while every node, aliased ones
// included, reports a symbol named as its type.
TEST(TransformCorpus, EveryNodeReportsASymbolNamedAsItsType) {
  const TSLanguage* language = tree_sitter_velmor();
  for (const fs::path& file : corpus_files()) {
    testing::ParsedSource parsed{read_file(file)};
    std::set<std::string> mismatched;
    for_each_node(parsed.root(), [&](TSNode node) {
      const std::string type = ts_node_type(node);
      if (type != ts_language_symbol_name(language, ts_node_symbol(node))) mismatched.insert(type);
    });
    EXPECT_TRUE(mismatched.empty()) << file << ": " << *mismatched.begin();
  }
}

// Whether a node is named (and so whether named_children keeps it) is read from the same table:
// sound only while every node's reported symbol has the node's own named flag.
TEST(TransformCorpus, EveryNodeReportsASymbolOfItsNamedFlag) {
  const TSLanguage* language = tree_sitter_velmor();
  for (const fs::path& file : corpus_files()) {
    testing::ParsedSource parsed{read_file(file)};
    std::set<std::string> mismatched;
    for_each_node(parsed.root(), [&](TSNode node) {
      const bool named = ts_language_symbol_type(language, ts_node_symbol(node)) == TSSymbolTypeRegular;
      if (named != ts_node_is_named(node)) mismatched.insert(ts_node_type(node));
    });
    EXPECT_TRUE(mismatched.empty()) << file << ": " << *mismatched.begin();
  }
}

}  // namespace
}  // namespace velmor::parser
