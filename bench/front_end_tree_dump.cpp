// Fingerprints of the syntax trees the generated parser builds, so that a change to the grammar
// or to the parsing runtime can be shown to leave every tree as it was.
//   bench_front_end_tree_dump [--full] [--broken N] FILE...
// For every file it prints one line: a 64-bit digest of the whole tree, the node count and the
// path. The digest covers, for every node in document order (anonymous ones and those of error
// recovery included), its depth, field name, kind, flags (named, missing, holds an error,
// extra), byte range and point range. --broken N also parses N cut-off prefixes of each file and
// N copies with one byte deleted (at evenly spaced offsets), so that error recovery is compared
// as well; each gets a line of its own ("PATH@cut:OFFSET", "PATH@drop:OFFSET"). --full prints
// the nodes themselves instead of the digest, for diffing two builds.
// The walk uses a tree cursor, so nesting depth costs no C stack.
#include <tree_sitter/api.h>

#define XXH_INLINE_ALL  // header-only use, as elsewhere in the tree
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "grammar/language.h"

namespace {

struct Digest {
  XXH3_state_t* state = XXH3_createState();
  bool full = false;
  std::size_t nodes = 0;
  Digest() { XXH3_64bits_reset(state); }
  ~Digest() { XXH3_freeState(state); }
  Digest(const Digest&) = delete;
  Digest& operator=(const Digest&) = delete;
  void add(const std::string& line) {
    ++nodes;
    if (full) std::fwrite(line.data(), 1, line.size(), stdout);
    XXH3_64bits_update(state, line.data(), line.size());
  }
};

void walk(TSTree* tree, Digest& digest) {
  TSTreeCursor cursor = ts_tree_cursor_new(ts_tree_root_node(tree));
  unsigned depth = 0;
  std::string line;
  for (;;) {
    const TSNode node = ts_tree_cursor_current_node(&cursor);
    const char* field = ts_tree_cursor_current_field_name(&cursor);
    const TSPoint start = ts_node_start_point(node);
    const TSPoint end = ts_node_end_point(node);
    line.assign(depth, ' ');
    if (field) line.append(field).append(": ");
    line.append(ts_node_type(node));
    char buffer[160];
    std::snprintf(buffer, sizeof buffer, " %c%c%c%c [%u-%u] (%u,%u)-(%u,%u)\n", ts_node_is_named(node) ? 'n' : '-',
                  ts_node_is_missing(node) ? 'm' : '-', ts_node_has_error(node) ? 'e' : '-',
                  ts_node_is_extra(node) ? 'x' : '-', ts_node_start_byte(node), ts_node_end_byte(node), start.row,
                  start.column, end.row, end.column);
    line.append(buffer);
    digest.add(line);
    if (ts_tree_cursor_goto_first_child(&cursor)) {
      ++depth;
      continue;
    }
    while (!ts_tree_cursor_goto_next_sibling(&cursor)) {
      if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
      --depth;
    }
  }
}

void report(TSParser* parser, const std::string& source, const std::string& name, bool full) {
  TSTree* tree = ts_parser_parse_string(parser, nullptr, source.data(), static_cast<uint32_t>(source.size()));
  Digest digest;
  digest.full = full;
  if (full) std::printf("== %s\n", name.c_str());
  if (tree) {
    walk(tree, digest);
    ts_tree_delete(tree);
  } else {
    digest.add("no tree\n");
  }
  if (!full)
    std::printf("%016llx %zu %s\n", static_cast<unsigned long long>(XXH3_64bits_digest(digest.state)), digest.nodes,
                name.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  bool full = false;
  long broken = 0;
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--full") == 0) {
      full = true;
    } else if (std::strcmp(argv[i], "--broken") == 0 && i + 1 < argc) {
      broken = std::strtol(argv[++i], nullptr, 10);
    } else {
      files.emplace_back(argv[i]);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: bench_front_end_tree_dump [--full] [--broken N] FILE...\n");
    return 2;
  }
  TSParser* parser = ts_parser_new();
  ts_parser_set_language(parser, tree_sitter_velmor());
  for (const std::string& path : files) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      std::fprintf(stderr, "cannot read %s\n", path.c_str());
      return 1;
    }
    const std::string source{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    report(parser, source, path, full);
    for (long k = 1; k <= broken && !source.empty(); ++k) {
      const std::size_t at = source.size() * static_cast<std::size_t>(k) / static_cast<std::size_t>(broken + 1);
      report(parser, source.substr(0, at), path + "@cut:" + std::to_string(at), full);
      report(parser, source.substr(0, at) + source.substr(at + 1), path + "@drop:" + std::to_string(at), full);
    }
  }
  ts_parser_delete(parser);
  return 0;
}
