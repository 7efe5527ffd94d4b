// The lint graph builder. The rules of one scope's graph are a family of mutually calling
// builders (a block calls a statement, an if calls its branches' blocks, an expression calls
// its operands); here each builder is a frame on an explicit stack with a resume state, and the
// loop in GraphWalk::run steps the top frame until the stack is empty. A frame that needs the
// block after a sub-node pushes the sub-node's frame and reads the result from `ret` when it
// resumes. The reads and bindings inside one expression are pre-order walks over stacks of
// nodes of their own.
#include "tools/lint_cfg/lint_graph.h"

#include <algorithm>

#include <utf8proc.h>

#include "core/parser/transform_helpers.h"

namespace velmor::lint_cfg {
namespace lint_graph_detail {

using parser::all_children;
using parser::child_by_field;
using parser::kind_of;

// Tree-sitter counts rows and columns from 0, and its columns are in bytes; the diagnostics are
// 1-based, hence the + 1 here and in column_of.
std::uint64_t line_of(TSNode node) { return static_cast<std::uint64_t>(ts_node_start_point(node).row) + 1; }
std::uint64_t column_of(TSNode node) { return static_cast<std::uint64_t>(ts_node_start_point(node).column) + 1; }

bool is_declaration_kind(std::string_view kind) {
  return kind == "struct_stmt" || kind == "trait_stmt" || kind == "union_stmt" || kind == "enum_stmt";
}

// Subtrees that give the enclosing scope no reads. record_uses and step_flow both stop at these
// kinds, so a name that appears only inside a nested function, a declaration or a getattr node
// leaves no use in any block.
bool is_unread_kind(std::string_view kind) {
  return is_declaration_kind(kind) || is_function_kind(kind) || kind == "getattr";
}

// The nodes record_target_defs descends into. A target of another kind that is not a plain
// identifier, such as a getattr, is passed over and binds no name.
bool is_target_container(std::string_view kind) {
  return kind == "lvalue" || kind == "unpack_tuple" || kind == "unpack_items" || kind == "unpack_target" ||
         kind == "unpack_sequence";
}

// The nodes record_pattern_defs descends into in search of names. This differs from
// is_pattern_kind, which lists what step_match accepts as a direct child of an arm: pattern_enum
// and pattern_items count only when nested, while a literal or a wildcard is a pattern with
// nothing to descend into.
bool is_pattern_container(std::string_view kind) {
  return kind == "pattern" || kind == "pattern_or" || kind == "pattern_enum" || kind == "pattern_star" ||
         kind == "pattern_tuple" || kind == "pattern_items" || kind == "pattern_struct";
}

bool is_pattern_kind(std::string_view kind) {
  return kind == "pattern" || kind == "pattern_or" || kind == "pattern_var" || kind == "pattern_star" ||
         kind == "pattern_tuple" || kind == "pattern_struct" || kind == "pattern_literal" || kind == "pattern_wildcard";
}

// ASCII is settled on the first byte; otherwise the first code point is decoded. Text that is
// empty or not valid UTF-8 gives false, as utf8proc_iterate then returns no positive length.
bool starts_upper_case(std::string_view text) {
  if (text.empty()) return false;
  if (text[0] >= 'A' && text[0] <= 'Z') return true;
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &cp);
  return n > 0 && utf8proc_isupper(cp);
}

// Matches anonymous grammar tokens only, so a named node whose text happens to be "in" or "=" is
// not taken for the keyword or operator.
bool token_is(TSNode node, std::string_view source, std::string_view text) {
  return !ts_node_is_named(node) && lint_node_text(node, source) == text;
}

// A pattern any value matches: a variable or the wildcard, at the top or as one alternative.
bool pattern_is_irrefutable(TSNode node) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::string_view kind = kind_of(n);
    // One irrefutable alternative is enough, so the search ends at the first. Tuples and structs
    // are not descended into: variables inside them do not make the whole pattern match every
    // value.
    if (kind == "pattern_var" || kind == "pattern_wildcard") return true;
    if (kind == "pattern" || kind == "pattern_or")
      for (TSNode child : all_children(n)) stack.push_back(child);
  }
  return false;
}

enum class Work : std::uint8_t { Block, Statement, Flow, Sequence, Bool, If, Match, While, For, Try, With, Assignment };

// One suspended builder. The meaning of `state` belongs to each step method, but 0 always means
// not started, which lets step_statement and step_flow turn a frame into another kind by changing
// `work` alone. Several fields are shared between kinds: `merge` is the join block of a branch but
// the header of a loop, and `other` is an elif or else block, a match arm's block or a loop's
// exit.
struct Frame {
  Work work = Work::Block;
  TSNode node{};
  std::uint64_t cur = 0;  // the current block
  int state = 0;
  std::vector<TSNode> children;
  std::size_t i = 0;
  std::vector<TSNode> inner;  // the children of a match case, the clauses of an except block, targets
  std::size_t j = 0;
  std::uint64_t merge = 0;
  std::uint64_t other = 0;
  TSNode extra{};
  bool has_extra = false;
  bool all_exit = false;
  bool flag = false;  // irrefutable arm seen (match), else clause seen (if)
};

class GraphWalk {
 public:
  explicit GraphWalk(CfgBuilder& builder) : b_(builder) {}

  // Expects an empty stack and returns the block in which control ends after `node`. That block
  // can differ from `block`, and it may already be terminated, so the caller has to check before
  // adding an edge from it.
  std::uint64_t run(Work work, TSNode node, std::uint64_t block) {
    push(work, node, block);
    while (!stack_.empty()) step();
    return ret_;
  }

  void record_def(std::uint64_t block, std::string name, TSNode node, std::uint64_t position, bool is_assignment) {
    CfgBlock& blk = b_.cfg.blocks[block];
    // try_emplace copies the name and keeps the position of the first definition recorded in the
    // block; later ones leave it alone. It has to run before the next line moves the name away.
    blk.first_def.try_emplace(name, position);
    blk.defs.push_back({std::move(name), line_of(node), column_of(node), position, is_assignment});
  }

 private:
  CfgBuilder& b_;
  std::vector<Frame> stack_;
  std::uint64_t ret_ = 0;

  std::vector<CfgBlock>& blocks() { return b_.cfg.blocks; }
  bool terminated(std::uint64_t block) { return blocks()[block].terminated; }
  // Marks a join that no branch falls through to. A return, raise, break or continue sets only
  // `terminated`; the second flag is what makes step_block record the following code as
  // unreachable.
  void mark_all_exit(std::uint64_t block) {
    blocks()[block].terminated = true;
    blocks()[block].branches_all_exit = true;
  }
  void edge(std::uint64_t from, std::uint64_t to, EdgeKind kind) { add_edge(blocks(), from, to, kind); }
  std::uint64_t fresh() { return new_block(b_); }
  std::string text(TSNode node) { return lint_node_text(node, b_.source); }

  // Growing the stack can move every frame, so a Frame& held by the caller is dangling once this
  // returns. Callers therefore set their resume state first and leave the step straight after the
  // push.
  void push(Work work, TSNode node, std::uint64_t block) {
    Frame& f = stack_.emplace_back();
    f.work = work;
    f.node = node;
    f.cur = block;
  }
  // Ends the top frame with the block after its node.
  void finish(std::uint64_t block) {
    // The result goes to the frame below, which reads ret_ when it resumes. The next sub-node
    // overwrites it, so it has to be taken at the start of that step. The popped frame must not be
    // touched again.
    ret_ = block;
    stack_.pop_back();
  }

  // The start byte is what block_events later sorts by, so reads may be recorded out of source
  // order as long as they go into the right block.
  void record_use(std::uint64_t block, TSNode identifier) {
    blocks()[block].uses.push_back({text(identifier), line_of(identifier), column_of(identifier),
                                    static_cast<std::uint64_t>(ts_node_start_byte(identifier))});
  }

  // The reads of an expression, in source order, into one block.
  void record_uses(TSNode node, std::uint64_t block) {
    // Children are pushed in reverse so that they are popped in source order. All reads land in
    // the one given block: an `and` or `or` inside does not split it, unlike in step_flow.
    std::vector<TSNode> work{node};
    while (!work.empty()) {
      const TSNode n = work.back();
      work.pop_back();
      const std::string_view kind = kind_of(n);
      if (is_unread_kind(kind)) continue;
      if (kind == "identifier") {
        record_use(block, n);
        continue;
      }
      // The keyword itself is a label and not a read, so only the value is followed.
      if (kind == "kwarg" || kind == "dict_kwarg") {
        if (auto value = child_by_field(n, "value")) work.push_back(*value);
        continue;
      }
      const std::vector<TSNode> children = all_children(n);
      // Identifiers that are direct children of a callattr are dropped; names nested deeper in it
      // are still visited.
      const bool skip_names = kind == "callattr";
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (!skip_names || kind_of(*it) != "identifier") work.push_back(*it);
    }
  }

  // Every name of one target gets the same `position`, the byte at which the binding takes effect,
  // while its line and column stay those of the identifier, so that a diagnostic points at the
  // name.
  void record_target_defs(TSNode node, std::uint64_t block, bool is_assignment, std::uint64_t position) {
    std::vector<TSNode> work{node};
    while (!work.empty()) {
      const TSNode n = work.back();
      work.pop_back();
      const std::string_view kind = kind_of(n);
      if (kind == "identifier") {
        record_def(block, text(n), n, position, is_assignment);
      } else if (is_target_container(kind)) {
        const std::vector<TSNode> children = all_children(n);
        for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(*it);
      }
    }
  }

  void record_pattern_defs(TSNode node, std::uint64_t block, std::uint64_t position) {
    std::vector<TSNode> work{node};
    while (!work.empty()) {
      const TSNode n = work.back();
      work.pop_back();
      const std::string_view kind = kind_of(n);
      if (is_pattern_container(kind)) {
        const std::vector<TSNode> children = all_children(n);
        for (auto it = children.rbegin(); it != children.rend(); ++it) work.push_back(*it);
      } else if (kind == "identifier") {
        std::string name = text(n);
        // A bare identifier binds only if it is neither `_` nor capitalised, so an upper-case name
        // in a pattern gives no definition. A pattern_var, handled below, binds its first child
        // whatever its case.
        if (name != "_" && !starts_upper_case(name)) record_def(block, std::move(name), n, position, false);
      } else if (kind == "pattern_var") {
        if (ts_node_child_count(n) > 0 && kind_of(ts_node_child(n, 0)) == "identifier")
          record_def(block, text(ts_node_child(n, 0)), ts_node_child(n, 0), position, false);
      }
    }
  }

  void step() {
    switch (stack_.back().work) {
      case Work::Block: return step_block();
      case Work::Statement: return step_statement();
      case Work::Flow: return step_flow();
      case Work::Sequence: return step_sequence();
      case Work::Bool: return step_bool();
      case Work::If: return step_if();
      case Work::Match: return step_match();
      case Work::While: return step_while();
      case Work::For: return step_for();
      case Work::Try: return step_try();
      case Work::With: return step_with();
      case Work::Assignment: return step_assignment();
    }
  }

  // Every child in order; once the current block is terminated the rest is not built, and the
  // first named child after a compound statement whose paths all leave is unreachable.
  void step_block() {
    // State 2 means a child statement has just ended. It may have ended in another block, such as
    // the merge of an if, and the next child continues from there.
    Frame& f = stack_.back();
    if (f.state == 0) {
      f.children = all_children(f.node);
      f.state = 1;
    } else if (f.state == 2) {
      f.cur = ret_;
      ++f.i;
    }
    if (f.i >= f.children.size()) return finish(f.cur);
    const TSNode child = f.children[f.i];
    const CfgBlock& blk = blocks()[f.cur];
    // Code after a plain return ends the walk silently, whereas code after an if whose branches
    // all return is recorded. Either way the walk of this block stops here, so one dead stretch
    // gives at most one entry.
    if (blk.terminated) {
      if (ts_node_is_named(child) && blk.branches_all_exit)
        b_.cfg.unreachable.emplace_back(line_of(child), column_of(child));
      return finish(f.cur);
    }
    f.state = 2;
    push(Work::Statement, child, f.cur);
  }

  // Mostly a dispatcher: for compound kinds it relabels the top frame, still in state 0, and the
  // next step runs the chosen builder on the same node and block. A `statement` wrapper is
  // replaced by its first child and dispatched again.
  void step_statement() {
    Frame& f = stack_.back();
    const std::string_view kind = kind_of(f.node);
    if (kind == "block") {
      f.work = Work::Block;
    } else if (kind == "if_expr") {
      f.work = Work::If;
    } else if (kind == "match_expr") {
      f.work = Work::Match;
    } else if (kind == "statement") {
      if (terminated(f.cur) || ts_node_child_count(f.node) == 0) return finish(f.cur);
      f.node = ts_node_child(f.node, 0);
    } else if (kind == "while_stmt") {
      f.work = Work::While;
    } else if (kind == "for_stmt") {
      f.work = Work::For;
    } else if (kind == "try_stmt") {
      f.work = Work::Try;
    } else if (kind == "with_stmt") {
      f.work = Work::With;
    } else if (kind == "assignment") {
      f.work = Work::Assignment;
    } else if (kind == "return_stmt" || kind == "raise_stmt") {
      const std::uint64_t block = f.cur;
      // The returned or raised expression is read before the block ends. Both kinds lead straight
      // to the exit block, also from within a try body.
      record_uses(f.node, block);
      blocks()[block].terminated = true;
      edge(block, b_.cfg.exit, EdgeKind::Normal);
      return finish(block);
    } else if (kind == "break_stmt" || kind == "continue_stmt") {
      const std::uint64_t block = f.cur;
      // The innermost loop is the last entry. Outside any loop the statement adds no edge and
      // leaves the block open.
      if (!b_.loops.empty()) {
        blocks()[block].terminated = true;
        if (kind == "break_stmt")
          edge(block, b_.loops.back().break_target, EdgeKind::Break);
        else
          edge(block, b_.loops.back().continue_target, EdgeKind::LoopBack);
      }
      return finish(block);
    } else if (is_declaration_kind(kind) || kind == "lambda_expr") {
      // Only the name is bound; the body is not entered, so its reads and bindings stay out of
      // this graph. The definition takes effect at the end of the declaration and does not count
      // as an assignment.
      const std::uint64_t block = f.cur;
      auto name = child_by_field(f.node, "name");
      if (name && kind_of(*name) == "identifier")
        record_def(block, text(*name), *name, ts_node_end_byte(f.node), false);
      return finish(block);
    } else {
      f.work = Work::Flow;
    }
  }

  // Turns the current frame into a walk over the given nodes. State 1 only has to differ from 2,
  // the state in which step_sequence would take ret_ as a finished child's block. `cur` is kept.
  void begin_sequence(Frame& f, std::vector<TSNode> children) {
    f.work = Work::Sequence;
    f.children = std::move(children);
    f.i = 0;
    f.state = 1;
  }

  // An expression: its reads in order, with the short-circuit operators and the compound
  // expressions (if, match, blocks) shaping the graph.
  void step_flow() {
    // Follows the same rules as record_uses for keywords, callattr and unread kinds, so a change
    // to one belongs in the other too. The difference is that an operand here can open new blocks,
    // which is why each operand is a frame of its own instead of an entry in a local work list.
    Frame& f = stack_.back();
    const std::string_view kind = kind_of(f.node);
    if (kind == "kwarg" || kind == "dict_kwarg") {
      auto value = child_by_field(f.node, "value");
      if (!value) return finish(f.cur);
      f.node = *value;
    } else if (kind == "block") {
      f.work = Work::Block;
    } else if (kind == "if_expr") {
      f.work = Work::If;
    } else if (kind == "match_expr") {
      f.work = Work::Match;
    } else if (kind == "bool_and" || kind == "bool_or") {
      f.work = Work::Bool;
    } else if (is_unread_kind(kind)) {
      return finish(f.cur);
    } else if (kind == "callattr") {
      std::vector<TSNode> kept;
      for (TSNode child : all_children(f.node))
        if (kind_of(child) != "identifier") kept.push_back(child);
      begin_sequence(f, std::move(kept));
    } else if (kind == "identifier") {
      record_use(f.cur, f.node);
      return finish(f.cur);
    } else {
      begin_sequence(f, all_children(f.node));
    }
  }

  void step_sequence() {
    Frame& f = stack_.back();
    // The block where one operand ended is where the next one starts: in a call with `a and b` as
    // its first argument, the second argument is read in the join block of the `and`.
    if (f.state == 2) {
      f.cur = ret_;
      ++f.i;
    }
    if (f.i >= f.children.size()) return finish(f.cur);
    f.state = 2;
    push(Work::Flow, f.children[f.i], f.cur);
  }

  // The left operand is read in the current block and the right one in a block of its own, since
  // it may not run. State 1 resumes after the left operand, state 2 after the right one.
  void step_bool() {
    Frame& f = stack_.back();
    const bool is_and = kind_of(f.node) == "bool_and";
    if (f.state == 0) {
      const std::uint32_t named = ts_node_named_child_count(f.node);
      f.flag = named >= 2;  // a right operand different from the left one
      if (named >= 2) {
        f.extra = ts_node_named_child(f.node, named - 1);
        f.has_extra = true;
      }
      if (named >= 1) {
        f.state = 1;
        return push(Work::Flow, ts_node_named_child(f.node, 0), f.cur);
      }
      f.state = 1;
      ret_ = f.cur;
    }
    if (f.state == 1) {
      f.cur = ret_;
      // For `a and b` in block 2, with 3 the next free index, join is 3 and right is 4. The edges
      // are 2 to 4 when true, 2 to 3 when false, then 4 to 3, and the expression ends in 3. For
      // `or` the two conditions swap.
      const std::uint64_t join = fresh();
      const std::uint64_t right = fresh();
      if (is_and) {
        edge(f.cur, right, EdgeKind::ConditionTrue);
        edge(f.cur, join, EdgeKind::ConditionFalse);
      } else {
        edge(f.cur, right, EdgeKind::ConditionFalse);
        edge(f.cur, join, EdgeKind::ConditionTrue);
      }
      f.merge = join;
      if (f.flag) {
        f.state = 2;
        return push(Work::Flow, f.extra, right);
      }
      ret_ = right;
    }
    const std::uint64_t join = stack_.back().merge;
    // ret_ is the block where the right operand ended, which is not `right` itself when that
    // operand branches too.
    edge(ret_, join, EdgeKind::Normal);
    finish(join);
  }

  // `cur` moves down the chain of tests, so each clause hangs on the false edge of the test before
  // it. For if, elif and else starting in block 2, with bodies that open no blocks, merge is 3,
  // the first body 4, the elif test 5, its body 6 and the else 7. State 3 scans the clauses;
  // states 1, 2 and 4 resume after the first body, an elif body and the else body.
  void step_if() {
    Frame& f = stack_.back();
    if (f.state == 0) {
      f.merge = fresh();
      if (auto condition = child_by_field(f.node, "condition")) record_uses(*condition, f.cur);
      f.all_exit = false;
      f.flag = false;
      if (auto consequence = child_by_field(f.node, "consequence")) {
        const std::uint64_t t = fresh();
        edge(f.cur, t, EdgeKind::ConditionTrue);
        f.state = 1;
        return push(Work::Block, *consequence, t);
      }
      f.children = all_children(f.node);
      f.state = 3;
    } else if (f.state == 1) {
      // From here all_exit holds until a branch is found that falls through. It started as false,
      // so an if without a consequence is never taken for one whose branches all leave.
      f.all_exit = true;
      if (!terminated(ret_)) {
        edge(ret_, f.merge, EdgeKind::Normal);
        f.all_exit = false;
      }
      f.children = all_children(f.node);
      f.state = 3;
    } else if (f.state == 2 || f.state == 4) {
      if (!terminated(ret_)) {
        edge(ret_, f.merge, EdgeKind::Normal);
        f.all_exit = false;
      }
      // `other` kept the elif's test block while its body was built; going back to it puts the
      // next clause on that test's false edge and not after the body.
      f.cur = f.other;
      if (f.state == 4) f.flag = true;
      ++f.i;
      f.state = 3;
    }
    while (f.i < f.children.size()) {
      const TSNode child = f.children[f.i];
      const std::string_view kind = kind_of(child);
      if (kind == "elif_clause") {
        const std::uint64_t e = fresh();
        edge(f.cur, e, EdgeKind::ConditionFalse);
        if (auto condition = child_by_field(child, "condition")) record_uses(*condition, e);
        if (auto consequence = child_by_field(child, "consequence")) {
          const std::uint64_t body = fresh();
          edge(e, body, EdgeKind::ConditionTrue);
          f.other = e;
          f.state = 2;
          return push(Work::Block, *consequence, body);
        }
        f.all_exit = false;
        f.cur = e;
      } else if (kind == "else_clause") {
        const std::uint64_t l = fresh();
        edge(f.cur, l, EdgeKind::ConditionFalse);
        if (auto body = child_by_field(child, "body")) {
          f.other = l;
          f.state = 4;
          return push(Work::Block, *body, l);
        }
        f.all_exit = false;
        f.cur = l;
        f.flag = true;
      }
      ++f.i;
    }
    const std::uint64_t merge = f.merge;
    // Without an else the last test can fail and run on, so its false edge goes to the merge and
    // the code after it stays reachable even if every written branch returns.
    if (f.flag) {
      if (f.all_exit) mark_all_exit(merge);
    } else {
      edge(f.cur, merge, EdgeKind::ConditionFalse);
    }
    finish(merge);
  }

  // Every arm starts from the block that read the matched value, not from the arm before it. State
  // 1 looks for the next arm, state 2 walks its children, and state 3 resumes after its body.
  void step_match() {
    Frame& f = stack_.back();
    if (f.state == 0) {
      f.merge = fresh();
      if (auto value = child_by_field(f.node, "value")) record_uses(*value, f.cur);
      f.all_exit = true;
      f.flag = false;
      f.children = all_children(f.node);
      f.state = 1;
    } else if (f.state == 3) {
      if (!terminated(ret_)) {
        edge(ret_, f.merge, EdgeKind::Normal);
        f.all_exit = false;
      }
      ++f.j;
      f.state = 2;
    }
    for (;;) {
      if (f.state == 1) {
        while (f.i < f.children.size() && kind_of(f.children[f.i]) != "match_case") ++f.i;
        if (f.i >= f.children.size()) break;
        const TSNode arm = f.children[f.i];
        f.other = fresh();
        edge(f.cur, f.other, EdgeKind::Normal);
        auto guard = child_by_field(arm, "guard");
        f.has_extra = guard.has_value();
        if (guard) f.extra = *guard;
        f.inner = all_children(arm);
        f.j = 0;
        f.state = 2;
      }
      // state 2: the children of one arm
      while (f.j < f.inner.size()) {
        const TSNode child = f.inner[f.j];
        const std::string_view kind = kind_of(child);
        if (is_pattern_kind(kind)) {
          // The bindings take effect at the end of the pattern, so a later guard or body that
          // reads them in this block finds them already written.
          record_pattern_defs(child, f.other, ts_node_end_byte(child));
          // A guard can reject any value, so a guarded wildcard does not make the match
          // exhaustive.
          if (!f.has_extra && pattern_is_irrefutable(child)) f.flag = true;
        } else if (kind == "block") {
          f.state = 3;
          return push(Work::Block, child, f.other);
        }
        ++f.j;
      }
      // The guard is recorded after the body but into the arm's first block, even if the body went
      // on to others. Its source offsets, not this call's place, decide where its reads stand
      // among the block's events.
      if (f.has_extra) record_uses(f.extra, f.other);
      ++f.i;
      f.state = 1;
    }
    const std::uint64_t merge = f.merge;
    // Without an irrefutable arm no case may apply, so control can pass straight from the matched
    // value to the merge.
    if (f.flag) {
      if (f.all_exit) mark_all_exit(merge);
    } else {
      edge(f.cur, merge, EdgeKind::Normal);
    }
    finish(merge);
  }

  // Header, body and exit blocks, in that order; the loop's targets for break and continue stay
  // pushed while its body is built.
  void begin_loop(Frame& f, std::uint64_t header, std::uint64_t exit, std::uint64_t body) {
    // The edge from header to exit is added for every loop, whatever its condition. The code after
    // a loop is thus never marked unreachable on account of a body that always leaves.
    edge(header, body, EdgeKind::ConditionTrue);
    edge(header, exit, EdgeKind::ConditionFalse);
    b_.loops.push_back({header, exit});
    f.merge = header;
    f.other = exit;
    for (TSNode child : all_children(f.node)) {
      if (kind_of(child) == "block") {
        f.state = 1;
        return push(Work::Block, child, body);
      }
    }
    // With no block child there is no frame to resume after, so end_loop never runs and the
    // targets pushed above must be popped here.
    b_.loops.pop_back();
    finish(exit);
  }

  void end_loop() {
    Frame& f = stack_.back();
    // In a loop frame `merge` is the header and `other` the exit. A body that ended in return,
    // break or continue already has its edge and gets no second one.
    if (!terminated(ret_)) edge(ret_, f.merge, EdgeKind::LoopBack);
    b_.loops.pop_back();
    finish(f.other);
  }

  void step_while() {
    Frame& f = stack_.back();
    if (f.state == 1) return end_loop();
    // For a loop in block 2, with 3 the next free index, header is 3, body 4 and exit 5. The
    // condition is read in the header because it is evaluated again on each turn; reading it in
    // `cur` would hide that the body's writes can reach it.
    const std::uint64_t header = fresh();
    const std::uint64_t body = fresh();
    const std::uint64_t exit = fresh();
    edge(f.cur, header, EdgeKind::Normal);
    if (ts_node_child_count(f.node) > 1 && kind_of(ts_node_child(f.node, 1)) != "block")
      record_uses(ts_node_child(f.node, 1), header);
    begin_loop(f, header, exit, body);
  }

  void step_for() {
    Frame& f = stack_.back();
    if (f.state == 1) return end_loop();
    const std::uint64_t header = fresh();
    const std::uint64_t body = fresh();
    const std::uint64_t exit = fresh();
    const std::vector<TSNode> children = all_children(f.node);
    // The loop names count as written where the body starts, which puts them after the whole loop
    // head. A loop without a block uses the end of the statement.
    std::uint64_t position = ts_node_end_byte(f.node);
    for (TSNode child : children) {
      if (kind_of(child) == "block") {
        position = ts_node_start_byte(child);
        break;
      }
    }
    bool after_in = false;
    for (TSNode child : children) {
      if (kind_of(child) == "block") break;
      if (!after_in) {
        if (token_is(child, b_.source, "in"))
          after_in = true;
        else if (ts_node_is_named(child) && kind_of(child) == "unpack_target")
          record_target_defs(child, header, false, position);
      } else {
        record_uses(child, f.cur);
      }
    }
    edge(f.cur, header, EdgeKind::Normal);
    begin_loop(f, header, exit, body);
  }

  // For a try with one handler and a finally in block 2, with 3 the next free index and no further
  // blocks in the bodies, merge is 3, the body 4, the handler 5, the finally 6 and the block after
  // it 7. State 1 resumes after the body, 4 after a handler and 5 after the finally, while states
  // 2 and 3 scan the children and the except clauses.
  void step_try() {
    Frame& f = stack_.back();
    if (f.state == 0) {
      f.merge = fresh();
      const std::uint64_t body = fresh();
      edge(f.cur, body, EdgeKind::Normal);
      if (auto block = child_by_field(f.node, "body")) {
        f.state = 1;
        return push(Work::Block, *block, body);
      }
      f.all_exit = true;
      f.children = all_children(f.node);
      f.state = 2;
    } else if (f.state == 1) {
      f.all_exit = terminated(ret_);
      if (!f.all_exit) edge(ret_, f.merge, EdgeKind::Normal);
      f.children = all_children(f.node);
      f.state = 2;
    } else if (f.state == 4) {
      if (!terminated(ret_)) {
        edge(ret_, f.merge, EdgeKind::Normal);
        f.all_exit = false;
      }
      ++f.j;
      f.state = 3;
    } else if (f.state == 5) {
      // all_exit still describes the body and the handlers. If they all leave, a finally that
      // falls through does not make the following code reachable, so the mark passes on to the
      // block after it.
      const std::uint64_t after = fresh();
      if (!terminated(ret_)) {
        edge(ret_, after, EdgeKind::Normal);
        if (f.all_exit) mark_all_exit(after);
      }
      return finish(after);
    }
    for (;;) {
      if (f.state == 3) {
        while (f.j < f.inner.size()) {
          const TSNode clause = f.inner[f.j];
          const std::uint64_t handler_block = fresh();
          // `cur` is still the block before the try, so on this edge none of the body's bindings
          // has happened: a name first assigned in the body does not count as assigned in the
          // handler.
          edge(f.cur, handler_block, EdgeKind::Exception);
          auto binding = child_by_field(clause, "binding");
          if (binding && kind_of(*binding) == "identifier")
            record_def(handler_block, text(*binding), *binding, ts_node_end_byte(*binding), false);
          if (auto handler = child_by_field(clause, "handler")) {
            f.state = 4;
            return push(Work::Block, *handler, handler_block);
          }
          f.all_exit = false;
          ++f.j;
        }
        ++f.i;
        f.state = 2;
      }
      if (f.i >= f.children.size()) break;
      const TSNode child = f.children[f.i];
      const std::string_view kind = kind_of(child);
      if (kind == "except_block") {
        f.inner.clear();
        for (TSNode clause : all_children(child))
          if (kind_of(clause) == "except_clause") f.inner.push_back(clause);
        f.j = 0;
        f.state = 3;
        continue;
      }
      if (kind == "finally_clause") {
        if (auto body = child_by_field(child, "body")) {
          const std::uint64_t finally_block = fresh();
          edge(f.merge, finally_block, EdgeKind::Normal);
          f.state = 5;
          return push(Work::Block, *body, finally_block);
        }
      }
      ++f.i;
    }
    const std::uint64_t merge = f.merge;
    if (f.all_exit) mark_all_exit(merge);
    finish(merge);
  }

  // A with opens no blocks of its own; its bindings and body carry on in the current block. State
  // 2 resumes after a binding's value and state 3 after the body.
  void step_with() {
    Frame& f = stack_.back();
    if (f.state == 0) {
      f.children = all_children(f.node);
      f.state = 1;
    } else if (f.state == 2) {
      f.cur = ret_;
      // Must run after `cur` takes the block where the value ended, and before the index moves on,
      // because bind_with_name looks up the binding through f.i.
      bind_with_name(f);
      ++f.i;
      f.state = 1;
    } else if (f.state == 3) {
      f.cur = ret_;
      ++f.i;
      f.state = 1;
    }
    while (f.i < f.children.size()) {
      const TSNode child = f.children[f.i];
      const std::string_view kind = kind_of(child);
      if (kind == "with_binding") {
        if (auto value = child_by_field(child, "value")) {
          f.state = 2;
          return push(Work::Flow, *value, f.cur);
        }
        bind_with_name(f);
      } else if (kind == "block") {
        f.state = 3;
        return push(Work::Block, child, f.cur);
      }
      ++f.i;
    }
    finish(f.cur);
  }

  void bind_with_name(Frame& f) {
    const TSNode binding = f.children[f.i];
    if (auto name = child_by_field(binding, "name"))
      record_def(f.cur, text(*name), *name, ts_node_end_byte(binding), false);
  }

  void step_assignment() {
    Frame& f = stack_.back();
    if (f.state == 0) {
      const std::vector<TSNode> children = all_children(f.node);
      bool seen_eq = false;
      // Scanning from the right finds the value first, then the targets to the left of the last
      // `=`. For `a = b = 1` the value is 1 and the targets are b and a, in that order.
      for (auto it = children.rbegin(); it != children.rend(); ++it) {
        if (!seen_eq) {
          if (token_is(*it, b_.source, "=")) {
            seen_eq = true;
          } else if (ts_node_is_named(*it)) {
            f.extra = *it;
            f.has_extra = true;
          }
        } else {
          const std::string_view kind = kind_of(*it);
          if (kind == "lvalue" || kind == "unpack_target" || kind == "identifier") f.inner.push_back(*it);
        }
      }
      if (f.has_extra) {
        f.state = 1;
        return push(Work::Flow, f.extra, f.cur);
      }
    } else {
      // The value has been walked by now, perhaps into a new block, and the targets are bound
      // where it ended. For `x = x + 1` the name x is both read and written, so it goes into
      // self_assigned of that block.
      f.cur = ret_;
      NameSet reads;
      NameSet writes;
      collect_read_names(f.extra, b_.source, reads);
      for (TSNode target : f.inner) collect_target_names(target, b_.source, writes);
      CfgBlock& blk = blocks()[f.cur];
      for (const std::string& name : writes)
        if (reads.count(name)) blk.self_assigned.insert(name);
    }
    // The write takes effect at the end of the statement. With `x = x + 1` starting at byte 0, x
    // is read at 4 and written at 9, so the read sees the old value. All targets of a chained
    // assignment share this position.
    const std::uint64_t position = ts_node_end_byte(f.node);
    for (TSNode target : f.inner) record_target_defs(target, f.cur, true, position);
    finish(f.cur);
  }
};

}  // namespace lint_graph_detail

using lint_graph_detail::GraphWalk;
using lint_graph_detail::Work;

// The two blocks made here get indices 0 and 1 before anything is walked, so a return can be
// linked to the exit at once. Blocks opened by the walk start at 2.
CfgBuilder new_cfg_builder(std::string_view source) {
  CfgBuilder builder;
  builder.source = source;
  new_block(builder);
  new_block(builder);
  return builder;
}

// A block's id equals its index and blocks are not removed. Adding one can move the whole vector,
// so a CfgBlock& must not be kept across this call; the walk passes indices for that reason.
std::uint64_t new_block(CfgBuilder& builder) {
  const std::uint64_t id = builder.cfg.blocks.size();
  builder.cfg.blocks.emplace_back();
  builder.cfg.blocks.back().id = id;
  return id;
}

// Records the successor side only. Predecessors are filled in by build_cfg once the graph is
// complete, so nothing may rely on them during the walk.
void add_edge(std::vector<CfgBlock>& blocks, std::uint64_t from, std::uint64_t to, EdgeKind kind) {
  blocks[from].succs.push_back({to, kind});
}

// The builder is taken by value and the walk refers to this local copy. Parameters are written
// into the entry block before the body is walked, as definitions that are not assignments.
LintCfg build_cfg(CfgBuilder builder, TSNode root, const std::vector<ScopeParam>& params) {
  GraphWalk walk(builder);
  const std::uint64_t entry = builder.cfg.entry;
  for (const ScopeParam& param : params)
    walk.record_def(entry, param.name, param.node, ts_node_end_byte(param.node), false);
  const std::uint64_t end = walk.run(Work::Block, root, entry);
  // Control that runs off the end of the body also reaches the exit; a terminated end block has
  // already been dealt with.
  if (!builder.cfg.blocks[end].terminated) add_edge(builder.cfg.blocks, end, builder.cfg.exit, EdgeKind::Normal);
  // Rebuilt from the successors, one entry for each edge, so a block joined to another by two
  // edges would appear twice among its predecessors.
  for (CfgBlock& block : builder.cfg.blocks) block.preds.clear();
  for (const CfgBlock& block : builder.cfg.blocks)
    for (const CfgEdge& e : block.succs) builder.cfg.blocks[e.target].preds.push_back(block.id);
  return std::move(builder.cfg);
}

// Merges reads and writes into one timeline. Reads go in first and the sort is stable, so at equal
// positions a read precedes a write and writes keep the order in which they were recorded. A write
// also carries its index into block.defs, through which its line and column can be found.
std::vector<BlockEvent> block_events(const CfgBlock& block) {
  std::vector<BlockEvent> events;
  events.reserve(block.uses.size() + block.defs.size());
  for (const NameUse& use : block.uses) events.push_back({use.name, use.offset, false, std::nullopt});
  for (std::size_t i = 0; i < block.defs.size(); ++i)
    events.push_back({block.defs[i].name, block.defs[i].position, true, i});
  std::stable_sort(events.begin(), events.end(),
                   [](const BlockEvent& a, const BlockEvent& b) { return a.position < b.position; });
  return events;
}

const std::unordered_set<std::string>& builtin_names() {
  // Built on the first call and shared afterwards. The initialisation of a local static is
  // thread-safe, and the returned reference stays valid until the program's statics are destroyed.
  static const std::unordered_set<std::string> names = [] {
    static constexpr std::string_view kNames[] = {
        "ArithmeticError", "AttributeError", "Exception", "False", "IndexError", "KeyError", "LookupError",
        "META", "MemoryError", "ND", "NameError", "None", "RUNTIME", "RecursionError", "RuntimeError", "True",
        "TypeError", "ValueError", "ZeroDivisionError", "_cache", "abs", "all", "any", "ascii", "bin", "bool",
        "breakpoint", "bytearray", "bytes", "cached", "callable", "chr", "classmethod", "complex", "concat",
        "debug", "delattr", "dict", "dir", "divmod", "enumerate", "filter", "float", "fold", "format", "freeze",
        "frozenset", "getattr", "hasattr", "hash", "hex", "id", "import", "input", "int", "isinstance",
        "issubclass", "iter", "jit", "len", "list", "map", "max", "memoryview", "min", "next", "object", "oct",
        "open", "ord", "pow", "pragma", "print", "property", "pure", "range", "reduce", "repr", "reversed",
        "round", "set", "setattr", "slice", "sorted", "staticmethod", "str", "sum", "super", "thaw", "tuple",
        "typeof", "vars", "zip",
    };
    std::unordered_set<std::string> set;
    set.reserve(std::size(kNames));
    for (std::string_view name : kNames) set.emplace(name);
    return set;
  }();
  return names;
}

}  // namespace velmor::lint_cfg
