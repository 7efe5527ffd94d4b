// The parsing runtime answers table lookups of one language from a dense table built at its
// first long parse, and every other language by searching the compressed groups. A copy of the
// language object is another language to the runtime, so parsing with the original and with
// the copy must give the same trees, error recovery included.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "grammar/src/tree_sitter/parser.h"
#include "parse_helpers.h"

namespace velmor::grammar_test {
namespace {

namespace fs = std::filesystem;

fs::path source_root() {
  if (const char* root = std::getenv("VELMOR_SOURCE_DIR"); root != nullptr && *root != '\0') return root;
  return fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path();
}

std::vector<std::string> sources() {
  std::vector<fs::path> files;
  for (const fs::path& dir : {source_root() / "tests" / "programs", source_root() / "tests" / "cpp" / "transforms" / "corpus"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.is_regular_file() && entry.path().extension() == ".vlm") files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  std::vector<std::string> out;
  for (const fs::path& path : files) {
    std::ifstream file(path, std::ios::binary);
    out.emplace_back(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  return out;
}

// Every node in document order with its field, kind, flags and byte and point ranges.
std::string dump(const TSLanguage* language, const std::string& source) {
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, language);
  Tree tree(ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size())));
  ts_parser_delete(parser);
  if (!tree) return "no tree";
  std::string out;
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree.get()));
  for (bool more = true; more;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const char* field = ts_tree_cursor_current_field_name(&cursor);
    const TSPoint start = ts_node_start_point(node);
    const TSPoint end = ts_node_end_point(node);
    char line[256];
    std::snprintf(line, sizeof line, "%s:%s %d%d%d [%u-%u] (%u,%u)-(%u,%u)\n", field ? field : "", ts_node_type(node),
                  ts_node_is_named(node), ts_node_is_missing(node), ts_node_is_extra(node), ts_node_start_byte(node),
                  ts_node_end_byte(node), start.row, start.column, end.row, end.column);
    out += line;
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        more = false;
        break;
      }
      out += ")\n";
    }
  }
  ts_tree_cursor_delete(&cursor);
  return out;
}

TEST(DenseParseTable, SameTreesAsTheGroupSearch) {
  const TSLanguage copy = *tree_sitter_velmor();
  const std::vector<std::string> programs = sources();
  ASSERT_FALSE(programs.empty());
  // The table is built by the first long source parsed: make it the original language's.
  std::string all;
  for (const std::string& program : programs) all += program + "\n";
  ASSERT_GE(all.size(), 16384u);
  dump(tree_sitter_velmor(), all);
  std::size_t compared = 0;
  for (const std::string& program : programs) {
    // The whole program, and broken forms of it: cut off, and with one byte left out.
    std::vector<std::string> inputs = {program};
    for (std::size_t k = 1; k <= 3 && !program.empty(); ++k) {
      const std::size_t at = program.size() * k / 4;
      inputs.push_back(program.substr(0, at));
      inputs.push_back(program.substr(0, at) + program.substr(at + 1));
    }
    for (const std::string& input : inputs) {
      ASSERT_EQ(dump(tree_sitter_velmor(), input), dump(&copy, input)) << input;
      ++compared;
    }
  }
  EXPECT_GT(compared, programs.size());
}

}  // namespace
}  // namespace velmor::grammar_test
