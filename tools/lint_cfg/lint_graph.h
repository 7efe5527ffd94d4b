// The lint control-flow graph of one scope (the module or one function body), built straight
// from the syntax tree: per block the names its statements read and bind with their positions,
// typed edges, and the statements found unreachable after a compound statement whose paths all
// leave. The flow analyses read it; nothing here reports anything. The builder walks the tree
// over its own stack of frames, so the depth of nesting costs heap, never C stack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tree_sitter/api.h>

#include "tools/lint_cfg/scope_collectors.h"

namespace velmor::lint_cfg {

struct NameUse {
  std::string name;
  std::uint64_t line = 0;    // start row + 1
  std::uint64_t column = 0;  // start column + 1, in bytes
  std::uint64_t offset = 0;  // start byte
};

struct NameDef {
  std::string name;
  std::uint64_t line = 0;
  std::uint64_t column = 0;
  std::uint64_t position = 0;  // byte offset from which the binding counts
  bool is_assignment = false;  // a target of an assignment statement
};

enum class EdgeKind : std::uint8_t {
  Normal = 0,
  ConditionTrue = 1,
  ConditionFalse = 2,
  LoopBack = 3,
  Break = 4,
  Exception = 5,
};

struct CfgEdge {
  std::uint64_t target = 0;
  EdgeKind kind = EdgeKind::Normal;
};

struct CfgBlock {
  std::vector<NameUse> uses;
  std::vector<NameDef> defs;
  std::vector<CfgEdge> succs;
  std::vector<std::uint64_t> preds;  // one entry per incoming edge
  std::unordered_map<std::string, std::uint64_t> first_def;
  std::unordered_set<std::string> self_assigned;
  std::uint64_t id = 0;
  bool terminated = false;
  bool branches_all_exit = false;
};

struct LintCfg {
  std::vector<CfgBlock> blocks;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> unreachable;  // (line, column), 1-based
  std::uint64_t entry = 0;
  std::uint64_t exit = 1;
};

struct LoopTarget {
  std::uint64_t continue_target = 0;
  std::uint64_t break_target = 0;
};

struct CfgBuilder {
  LintCfg cfg;
  std::vector<LoopTarget> loops;
  std::string_view source;
};

struct BlockEvent {
  std::string name;
  std::uint64_t position = 0;
  bool is_def = false;
  std::optional<std::uint64_t> def_index;
};

// A builder holding the entry block 0 and the exit block 1.
CfgBuilder new_cfg_builder(std::string_view source);
// The graph of the scope whose statements are root's children (the tree's root for the module,
// a function's body block); the parameters count as defined in the entry block.
LintCfg build_cfg(CfgBuilder builder, TSNode root, const std::vector<ScopeParam>& params);
std::uint64_t new_block(CfgBuilder& builder);
void add_edge(std::vector<CfgBlock>& blocks, std::uint64_t from, std::uint64_t to, EdgeKind kind);
// The block's uses then defs, stably sorted by position: a use before a def at one position.
std::vector<BlockEvent> block_events(const CfgBlock& block);
// The 93 predefined global names the analyses treat as always defined.
const std::unordered_set<std::string>& builtin_names();

}  // namespace velmor::lint_cfg
