// The redundant else and elif lint. Whether a statement always exits depends on the statements
// at the ends of its branches; ExitAnswers works that out bottom up over an explicit stack and
// keeps every answer, so the nested ifs of a long chain are looked at once however many
// enclosing ifs ask about them.
#include "tools/lint_cfg/redundant_else.h"

#include <fmt/format.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "core/parser/transform_helpers.h"
#include "tools/lint_cfg/lint_cfg_messages.h"

namespace velmor::lint_cfg {
namespace redundant_else_detail {

using parser::all_children;
using parser::child_by_field;
using parser::kind_of;

// Flags elif and else clauses that come after a branch which always exits. redundant_else_lint
// walks the tree and hands every if_expr to check_chain, which gathers the bodies of the chain in
// source order and asks ExitAnswers about them in turn. ExitAnswers settles the nodes an answer
// rests on before the node itself and stores the results in a map. One such object serves a whole
// walk, so its map must only meet nodes of one living tree. The free functions at the end ask the
// same question for a single node, starting from an empty map.
struct NodeKey {
  const void* id;
  std::uint32_t start;
  bool operator==(const NodeKey&) const = default;
};
// Hashes the same two fields that operator== compares, so equal keys land in the same bucket; a
// collision costs time but cannot mix up two answers.
struct NodeKeyHash {
  std::size_t operator()(const NodeKey& k) const {
    return std::hash<const void*>()(k.id) ^ (static_cast<std::size_t>(k.start) * 0x9E3779B97F4A7C15ULL);
  }
};
NodeKey key_of(TSNode node) { return {node.id, ts_node_start_byte(node)}; }

std::optional<TSNode> last_named_child(TSNode node) {
  const std::uint32_t n = ts_node_named_child_count(node);
  if (n == 0) return std::nullopt;
  return ts_node_named_child(node, n - 1);
}

std::optional<TSNode> first_named_child(TSNode node) {
  if (ts_node_named_child_count(node) == 0) return std::nullopt;
  return ts_node_named_child(node, 0);
}

// The block an arm's exit is judged by: the last of the first run of block children.
std::optional<TSNode> arm_block(TSNode arm) {
  std::optional<TSNode> found;
  for (TSNode child : all_children(arm)) {
    if (kind_of(child) == "block") {
      found = child;
    } else if (found) {
      break;
    }
  }
  return found;
}

// Decides whether a node always exits, without recursion. dependencies names the nodes an answer
// rests on, exits settles those first, and combine then reads them from the map. An answer is
// never changed or dropped once stored.
class ExitAnswers {
 public:
  bool exits(TSNode root) {
    std::vector<std::pair<TSNode, bool>> stack{{root, false}};
    while (!stack.empty()) {
      // The pair is copied, not referenced, because the push_back calls below may move the stack's
      // storage.
      auto [node, expanded] = stack.back();
      // A node can be pushed by more than one asker before it is settled; the later copies are
      // dropped here.
      if (answers_.count(key_of(node))) {
        stack.pop_back();
        continue;
      }
      if (!expanded) {
        // The first visit marks the node and pushes its open dependencies above it. By the time
        // the node is on top again they all have answers, so the second visit can combine them.
        // For a block ending in a return, the statement and then the return_stmt are settled
        // before the block.
        stack.back().second = true;
        for (TSNode dep : dependencies(node))
          if (!answers_.count(key_of(dep))) stack.push_back({dep, false});
        continue;
      }
      stack.pop_back();
      answers_.emplace(key_of(node), combine(node));
    }
    return answers_.at(key_of(root));
  }

 private:
  std::unordered_map<NodeKey, bool, NodeKeyHash> answers_;

  // Uses at(), which throws for an unsettled node, so combine may only ask about nodes that
  // dependencies listed for the same parent.
  bool answer(TSNode node) const { return answers_.at(key_of(node)); }

  // Must list at least every node that combine looks up for the same kind; a kind added to one of
  // the two needs its counterpart in the other. Kinds not named here have no dependencies, and
  // combine settles them directly.
  static std::vector<TSNode> dependencies(TSNode node) {
    std::vector<TSNode> deps;
    const std::string_view kind = kind_of(node);
    if (kind == "block") {
      if (auto last = last_named_child(node)) deps.push_back(*last);
    } else if (kind == "statement") {
      if (auto first = first_named_child(node)) deps.push_back(*first);
    } else if (kind == "if_expr") {
      if (auto consequence = child_by_field(node, "consequence")) deps.push_back(*consequence);
      for (TSNode child : all_children(node)) {
        const std::string_view k = kind_of(child);
        if (k == "elif_clause") {
          if (auto consequence = child_by_field(child, "consequence")) deps.push_back(*consequence);
        } else if (k == "else_clause") {
          if (auto body = child_by_field(child, "body")) deps.push_back(*body);
        }
      }
    } else if (kind == "match_expr") {
      for (TSNode child : all_children(node))
        if (kind_of(child) == "match_case")
          if (auto block = arm_block(child)) deps.push_back(*block);
    }
    return deps;
  }

  // Applies the exit rule of one kind to answers already stored. Missing parts, such as an empty
  // block or an if without a consequence, count as not exiting, and so does any kind without a
  // rule, loops included.
  bool combine(TSNode node) const {
    const std::string_view kind = kind_of(node);
    if (kind == "return_stmt" || kind == "raise_stmt" || kind == "break_stmt" || kind == "continue_stmt") return true;
    if (kind == "block") {
      auto last = last_named_child(node);
      return last && answer(*last);
    }
    if (kind == "statement") {
      auto first = first_named_child(node);
      return first && answer(*first);
    }
    if (kind == "if_expr") {
      auto consequence = child_by_field(node, "consequence");
      if (!consequence || !answer(*consequence)) return false;
      bool has_else = false;
      for (TSNode child : all_children(node)) {
        const std::string_view k = kind_of(child);
        if (k == "elif_clause") {
          auto branch = child_by_field(child, "consequence");
          if (!branch || !answer(*branch)) return false;
        } else if (k == "else_clause") {
          has_else = true;
          auto body = child_by_field(child, "body");
          if (!body || !answer(*body)) return false;
        }
      }
      // Without an else, control can pass the whole chain when no condition holds, so exiting arms
      // alone are not enough.
      return has_else;
    }
    if (kind == "match_expr") {
      bool any_case = false;
      bool catch_all = false;
      for (TSNode child : all_children(node)) {
        if (kind_of(child) != "match_case") continue;
        any_case = true;
        auto block = arm_block(child);
        if (!block || !answer(*block)) return false;
        // A guarded arm must still exit, but it cannot make the match exhaustive, since its guard
        // may fail for a value the pattern accepts.
        if (child_by_field(child, "guard")) continue;
        for (TSNode part : all_children(child))
          if (pattern_is_catch_all(part)) catch_all = true;
      }
      return any_case && catch_all;
    }
    return false;
  }
};

// One arm of a chain: body is what the exit question is asked about, clause is the node whose
// start the diagnostic points to.
struct BranchClause {
  TSNode body;
  TSNode clause;
  bool is_else;
};

void check_chain(TSNode if_node, const SourceLines& lines, ExitAnswers& answers, std::vector<FlowDiagnostic>& out) {
  std::vector<BranchClause> branches;
  if (auto consequence = child_by_field(if_node, "consequence")) branches.push_back({*consequence, if_node, false});
  for (TSNode child : all_children(if_node)) {
    const std::string_view kind = kind_of(child);
    if (kind == "elif_clause") {
      if (auto consequence = child_by_field(child, "consequence")) branches.push_back({*consequence, child, false});
    } else if (kind == "else_clause") {
      if (auto body = child_by_field(child, "body")) branches.push_back({*body, child, true});
    }
  }
  // A lone if has no clause that could be redundant.
  if (branches.size() < 2) return;
  bool earlier_exits = false;
  for (const BranchClause& branch : branches) {
    const bool exits = answers.exits(branch.body);
    // Reports only the first arm that can fall through after an exiting one, then stops, so a
    // chain yields at most one W313. With arms that exit, fall through and fall through, the
    // second is reported; if all arms exit, nothing is.
    if (earlier_exits && !exits) {
      FlowDiagnostic d;
      d.code = "W313";
      d.message = std::string(branch.is_else ? msg::kRedundantElse : msg::kRedundantElif);
      d.severity = FlowSeverity::Hint;
      const TSPoint start = ts_node_start_point(branch.clause);
      d.line = static_cast<std::uint64_t>(start.row) + 1;
      d.column = static_cast<std::uint64_t>(start.column) + 1;
      if (start.row < lines.size()) d.source_line = std::string(lines[start.row]);
      out.push_back(std::move(d));
      return;
    }
    earlier_exits = earlier_exits || exits;
  }
}

}  // namespace redundant_else_detail

void redundant_else_lint(TSNode node, const SourceLines& lines, std::vector<FlowDiagnostic>& diagnostics) {
  redundant_else_detail::ExitAnswers answers;
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    if (std::strcmp(ts_node_type(n), "if_expr") == 0) redundant_else_detail::check_chain(n, lines, answers, diagnostics);
    const std::vector<TSNode> children = parser::all_children(n);
    // Pushed last first, so chains are checked, and diagnostics appended, in source order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

bool branch_always_exits(TSNode block) {
  if (ts_node_named_child_count(block) == 0) return false;
  return statement_always_exits(ts_node_named_child(block, ts_node_named_child_count(block) - 1));
}

bool statement_always_exits(TSNode node) { return redundant_else_detail::ExitAnswers().exits(node); }

// Looks only through pattern and pattern_or wrappers. A tuple or struct pattern is not entered, so
// one made up of wildcards does not count as catching everything.
bool pattern_is_catch_all(TSNode node) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::string_view kind = parser::kind_of(n);
    if (kind == "pattern_var" || kind == "pattern_wildcard") return true;
    if (kind == "pattern" || kind == "pattern_or")
      for (TSNode child : parser::all_children(n)) stack.push_back(child);
  }
  return false;
}

}  // namespace velmor::lint_cfg
