// Semantic checks. Every walk here (the phases, the node queries and the sub-walks over one
// construct) keeps its own stack of node ids: the tree may be nested arbitrarily deep.
#include "tools/linter/semantic_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <unordered_map>

#include "tools/linter/lint_messages.h"

namespace velmor::lint {
namespace semantic_checks_detail {

using Lines = std::vector<std::string_view>;

// Depth-first visit of the subtree of `start` (itself included), children in source order.
// `visit` returns Enter (go into the children), Skip (not into them) or Stop (end the walk);
// the result says whether the walk was stopped.
enum class Step { Enter, Skip, Stop };

// The ids wait on a heap-allocated stack, so nesting depth costs memory but no native stack.
// `visit` sees a node before its children, and what it returns for `start` counts as well: Skip
// there ends the walk at once with false.
template <class Visit>
bool descend(const LintTree& tree, NodeId start, Visit&& visit) {
  std::vector<NodeId> stack{start};
  while (!stack.empty()) {
    NodeId id = stack.back();
    stack.pop_back();
    Step step = visit(id);
    if (step == Step::Stop) return true;
    // Skip drops only this subtree. The siblings pushed earlier are still on the stack, so the
    // walk goes on with them.
    if (step == Step::Skip) continue;
    auto children = tree.children(id);
    // Pushed last to first, because the stack pops the newest entry: children 1, 2, 3 go on as 3,
    // 2, 1 and come off as 1, 2, 3. Callers that want the first match in source order depend on
    // this.
    for (std::size_t k = children.size(); k > 0; --k) stack.push_back(children[k - 1]);
  }
  return false;
}

bool is_any(std::string_view kind, std::initializer_list<std::string_view> kinds) {
  for (std::string_view k : kinds)
    if (kind == k) return true;
  return false;
}

// True, False, or no boolean literal.
std::optional<bool> bool_literal(const LintTree& tree, NodeId id) {
  // Looks at the node itself and one level into a literal wrapper, no deeper. A literal inside a
  // group or under a negation therefore gives nullopt, and callers treat the expression as not
  // constant.
  if (tree.is(id, "true")) return true;
  if (tree.is(id, "false")) return false;
  if (tree.is(id, "literal")) {
    for (NodeId c : tree.children(id)) {
      if (tree.is(c, "true")) return true;
      if (tree.is(c, "false")) return false;
    }
  }
  return std::nullopt;
}

NodeId find_block(const LintTree& tree, NodeId id) { return tree.first_child_of_kind(id, "block"); }

// Only a plain name yields a name: the first one found under lvalue and unpack_target wrappers.
std::optional<std::string> target_name(const LintTree& tree, NodeId id) {
  std::optional<std::string> found;
  descend(tree, id, [&](NodeId n) {
    if (tree.is(n, "identifier")) {
      found = tree.text(n);
      return Step::Stop;
    }
    // Other kinds are skipped, not stopped at, so a subscript or attribute target is passed over
    // and a sibling after it can still supply the name. With no plain name at all, `found` stays
    // empty.
    return tree.is(n, "lvalue") || tree.is(n, "unpack_target") ? Step::Enter : Step::Skip;
  });
  return found;
}

std::optional<std::string> pragma_word(const LintTree& tree, NodeId arg) {
  NodeId first = tree.first_named_child(arg, true);
  if (first == kNoNode) return std::nullopt;
  if (tree.is(first, "string")) {
    std::string_view t = tree.raw_text(first);
    while (!t.empty() && (t.front() == '\'' || t.front() == '"')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '\'' || t.back() == '"')) t.remove_suffix(1);
    // Text that is not valid UTF-8 still counts as a word that was present, but as an empty one,
    // so it cannot match the mode names compared against it.
    return is_valid_utf8(t) ? std::string(t) : std::string();
  }
  if (tree.is(first, "identifier")) return tree.text(first);
  if (tree.is(first, "pragma_qualified")) {
    NodeId last = kNoNode;
    for (NodeId c : tree.children(first))
      if (tree.is(c, "identifier")) last = c;
    if (last != kNoNode) return tree.text(last);
  }
  return std::nullopt;
}

// Goes down only through pattern and pattern_or. A variable inside another kind of pattern does
// not count, since that outer pattern can still fail to match; one catch-all alternative of a
// pattern_or is enough.
bool pattern_catches_all(const LintTree& tree, NodeId id) {
  return descend(tree, id, [&](NodeId n) {
    if (tree.is(n, "pattern_var") || tree.is(n, "pattern_wildcard")) return Step::Stop;
    return tree.is(n, "pattern") || tree.is(n, "pattern_or") ? Step::Enter : Step::Skip;
  });
}

// Finds a call whose first child is the bare identifier `name`, also when that call sits in the
// arguments of another one. Lambda bodies are left out because calls in them run only when that
// lambda does; a start node that is itself a lambda gives false.
bool calls_name(const LintTree& tree, NodeId id, std::string_view name) {
  return descend(tree, id, [&](NodeId n) {
    if (tree.is(n, "lambda_expr")) return Step::Skip;
    if (tree.is(n, "call") && tree[n].child_count > 0) {
      NodeId first = tree.children(n)[0];
      if (tree.is(first, "identifier") && tree.raw_text(first) == name) return Step::Stop;
    }
    return Step::Enter;
  });
}

class Checks {
 public:
  // Keeps references to all four arguments, so they must outlive the object. The entry function
  // builds it and runs it in a single expression.
  Checks(const LintTree& tree, const Lines& lines, const LintOptions& options, std::vector<Diagnostic>& out)
      : tree_(tree), lines_(lines), options_(options), out_(out) {}

  void run() {
    tail_recursion();
    bool_comparisons();
    self_assignments();
    dead_branches();
    infinite_loops();
    unmodified_conditions();
    coalesce_subscripts();
    impure_broadcasts();
    // A limit of 0 switches its check off, here and in the next three lines. Zero therefore cannot
    // be used to say that none are allowed.
    if (options_.max_nesting_depth != 0) nesting();
    if (options_.max_cyclomatic_complexity != 0) complexity();
    if (options_.max_function_length != 0) statement_counts();
    if (options_.max_parameters != 0) parameter_counts();
    match_wildcards();
  }

 private:
  // All phases add their findings through this method. It only appends to `out_`, so findings
  // stand in the order of the calls and whatever the caller had already put there stays in front.
  void report(NodeId node, std::string_view code, Severity severity, std::string message,
              std::optional<std::string> suggestion = std::nullopt) {
    out_.push_back(node_diagnostic(tree_, node, lines_, code, severity, std::move(message), std::move(suggestion)));
  }

  // Calls `f` for each node of one kind in preorder, so an outer construct comes before those
  // nested in it. Nested constructs get their own call, which is why the sub-walks can skip them.
  template <class Each>
  void each(std::string_view kind, Each&& f) {
    for (NodeId id : tree_.preorder())
      if (tree_.is(id, kind)) f(id);
  }

  // I100.
  void tail_recursion() {
    each("assignment", [&](NodeId a) {
      std::optional<std::string> name;
      NodeId lambda = kNoNode;
      for (NodeId c : tree_.children(a)) {
        // The first plain name found becomes the function's name, whether it stands in a wrapper
        // or directly in the assignment. A target without a plain name leaves `name` empty, so a
        // later one may still set it.
        if ((tree_.is(c, "lvalue") || tree_.is(c, "unpack_target")) && !name) name = target_name(tree_, c);
        else if (tree_.is(c, "identifier") && !name) name = tree_.text(c);
        else if (tree_.is(c, "lambda_expr")) lambda = c;
      }
      if (!name || lambda == kNoNode) return;
      NodeId body = find_block(tree_, lambda);
      if (body == kNoNode) return;
      // Calls in a nested lambda belong to that lambda. If it is assigned to a name itself, the
      // outer `each` reaches that assignment separately.
      descend(tree_, body, [&](NodeId n) {
        if (tree_.is(n, "lambda_expr")) return Step::Skip;
        if (!tree_.is(n, "call") || tree_[n].child_count == 0) return Step::Enter;
        NodeId callee = tree_.children(n)[0];
        if (!tree_.is(callee, "identifier") || tree_.raw_text(callee) != *name) return Step::Enter;
        // Two tests, both on the path upwards from the call. In `n * f(n - 1)` no other operand
        // calls `f`, and the product is not a tail context, so the call is reported. In `f(n - 1)
        // + f(n - 2)` each call has the other beside it, so neither is.
        if (!has_recursive_sibling(n, *name) && !in_tail_position(n, lambda))
          report(n, "I100", Severity::Hint, fmt::format(msg::kNotTailRecursive, *name));
        // Once a self-call is met its arguments are not searched, so `f(f(n))` yields at most one
        // finding, for the outer call.
        return Step::Skip;
      });
    });
  }

  // Climbs from the call and, at each level, searches the children other than the one it came from
  // for another call of the same name. Such a function recurses more than once in one expression,
  // and moving one call to the tail would not remove the other.
  bool has_recursive_sibling(NodeId call, std::string_view name) const {
    NodeId from = call;
    for (NodeId up = tree_[call].parent; up != kNoNode; from = up, up = tree_[up].parent) {
      // The climb ends at these constructs, so a self-call in another statement, another branch or
      // the other operand of a short-circuit does not count as a sibling.
      if (is_any(tree_[up].kind, {"block", "if_expr", "bool_or", "bool_and", "match_expr", "elif_clause",
                                  "else_clause", "lambda_expr", "null_coalesce"}))
        return false;
      for (NodeId c : tree_.children(up))
        if (c != from && calls_name(tree_, c, name)) return true;
    }
    return false;
  }

  // Climbs to the lambda and demands that each node on the way passes its child's value on
  // unchanged. `from` is the child the climb just left. A kind that is not listed, such as an
  // operator or an argument list, ends it with false.
  bool in_tail_position(NodeId call, NodeId lambda) const {
    NodeId from = call;
    for (NodeId up = tree_[call].parent; up != kNoNode; from = up, up = tree_[up].parent) {
      if (up == lambda) return true;
      std::string_view kind = tree_[up].kind;
      if (kind == "block") {
        // Within a block the path must go through the last named child. Comments are ignored here,
        // so a remark after the final statement does not change the answer.
        NodeId last = kNoNode;
        for (NodeId c : tree_.children(up))
          if (tree_[c].named && !tree_.is(c, "comment")) last = c;
        if (last != from) return false;
      } else if (!is_any(kind, {"if_expr", "statement", "match_case", "match_expr", "elif_clause", "else_clause",
                                "return_stmt"})) {
        return false;
      }
    }
    return false;
  }

  // I101.
  void bool_comparisons() {
    each("comparison", [&](NodeId cmp) {
      std::vector<NodeId> parts = tree_.named_children(cmp, true);
      // Three parts means one operator between two operands. A chained comparison such as `a ==
      // True == b` has more parts and is left alone, because dropping the literal would change its
      // meaning.
      if (parts.size() != 3 || !tree_.is(parts[1], "comp_op")) return;
      std::string_view op = tree_.raw_text(parts[1]);
      if (op != "==" && op != "!=") return;
      // The left side is tried first. If both sides are literals, the left one counts as the
      // literal and the right one goes into the suggestion.
      std::optional<bool> literal = bool_literal(tree_, parts[0]);
      NodeId expression = parts[2];
      if (!literal) {
        literal = bool_literal(tree_, parts[2]);
        expression = parts[0];
      }
      if (!literal) return;
      std::string e = tree_.text(expression);
      // `x == True` and `x != False` reduce to `x`; `x == False` and `x != True` reduce to its
      // negation. For `x != False` both sides of the test are false, so `keep` is true.
      bool keep = (op == "==") == *literal;
      report(cmp, "I101", Severity::Hint, std::string(msg::kBoolComparison),
             keep ? e : fmt::format(msg::kNotExpression, e));
    });
  }

  // I102.
  void self_assignments() {
    each("assignment", [&](NodeId a) {
      // Counts the unnamed `=` tokens to tell targets from the value: an identifier before the
      // first one is a target, one after it the value. `x = x` ends with one `=` and two equal
      // names, while `x = x = x` ends with two and is not reported.
      int equals = 0;
      bool decorated = false;
      std::optional<std::string> target, value;
      for (NodeId c : tree_.children(a)) {
        std::string_view kind = tree_[c].kind;
        if (kind == "=" && !tree_[c].named) {
          ++equals;
        } else if ((kind == "lvalue" || kind == "unpack_target") && !target) {
          target = target_name(tree_, c);
        } else if (kind == "decorator") {
          decorated = true;
        } else if (kind == "identifier") {
          if (equals == 0 && !target) target = tree_.text(c);
          else if (equals > 0) value = tree_.text(c);
        } else if (equals > 0) {
          // Any other node after the `=` means the value is not just a bare name, so the whole
          // assignment is given up.
          return;
        }
      }
      // A decorated assignment is not reported even when both names agree, since the decorator can
      // turn the value into something else.
      if (equals == 1 && !decorated && target && value && *target == *value)
        report(a, "I102", Severity::Hint, std::string(msg::kSelfAssignment), std::string(msg::kRemove));
    });
  }

  // W301.
  void dead_branches() {
    each("if_expr", [&](NodeId node) {
      NodeId condition = tree_.field_child(node, "condition");
      if (condition == kNoNode) return;
      std::optional<bool> value = bool_literal(tree_, condition);
      if (!value) return;
      if (*value) {
        // With a true condition each elif and else clause gets its own finding. With a false one
        // only the consequence is reported, as the later clauses can still run.
        for (NodeId c : tree_.children(node))
          if (tree_.is(c, "elif_clause") || tree_.is(c, "else_clause"))
            report(c, "W301", Severity::Warning, std::string(msg::kDeadBranchTrue));
      } else if (NodeId consequence = tree_.field_child(node, "consequence"); consequence != kNoNode) {
        report(consequence, "W301", Severity::Warning, std::string(msg::kDeadBranchFalse));
      }
    });
  }

  // W302.
  void infinite_loops() {
    each("while_stmt", [&](NodeId loop) {
      bool always = false;
      for (NodeId c : tree_.named_children(loop, true)) {
        if (tree_.is(c, "block")) continue;
        if (bool_literal(tree_, c) == std::optional<bool>(true)) {
          always = true;
          break;
        }
      }
      if (!always) return;
      NodeId body = find_block(tree_, loop);
      // A break inside a nested loop or lambda does not leave this loop, so the search does not go
      // into those. A loop without a block counts as having no break.
      bool has_break = body != kNoNode && descend(tree_, body, [&](NodeId n) {
                         if (tree_.is(n, "break_stmt")) return Step::Stop;
                         if (n != body && is_any(tree_[n].kind, {"lambda_expr", "while_stmt", "for_stmt"}))
                           return Step::Skip;
                         return Step::Enter;
                       });
      if (!has_break) report(loop, "W302", Severity::Warning, std::string(msg::kInfiniteLoop));
    });
  }

  // W303. The walk of a body stops at the first node of a stopping kind or at the first
  // assignment whose targets mention the loop variable, and both end without a finding; so a loop
  // is reported exactly when its body holds neither. Both are answered from tables built once
  // (which subtrees hold a stopping kind; where the assignments that mention each name stand in
  // preorder), so that nested loops do not walk their inner bodies again.
  void unmodified_conditions() {
    const auto& order = tree_.preorder();
    std::vector<bool> stops(tree_.size(), false);
    // Reverse preorder handles every child before its parent. When a node's turn comes its flag is
    // final, and one step to the parent is enough to carry it up the whole tree.
    for (std::size_t i = order.size(); i > 0; --i) {
      const NodeId n = order[i - 1];
      if (is_any(tree_[n].kind, {"call", "callattr", "for_stmt", "try_stmt", "match_expr", "break_stmt",
                                 "raise_stmt", "lambda_expr", "return_stmt"}))
        stops[n] = true;
      if (stops[n] && tree_[n].parent != kNoNode) stops[tree_[n].parent] = true;
    }
    std::unordered_map<std::string_view, std::vector<std::uint32_t>> assigned;  // name -> preorder places
    bool any_loop = false;
    for (NodeId n : order) {
      any_loop = any_loop || tree_.is(n, "while_stmt");
      if (!tree_.is(n, "assignment")) continue;
      auto children = tree_.children(n);
      // Everything before the last `=` is a target. In `a = b = c` that covers `a` and `b`, while
      // `c` is only read. An assignment without the token is skipped.
      std::size_t last_equals = children.size();
      for (std::size_t k = 0; k < children.size(); ++k)
        if (tree_.is(children[k], "=") && !tree_[children[k]].named) last_equals = k;
      if (last_equals == children.size()) continue;
      // Enters all of the target, so `a[i] = 1` is recorded under both `a` and `i`. A mention is
      // enough here; the name need not be the thing assigned.
      for (std::size_t k = 0; k < last_equals; ++k)
        descend(tree_, children[k], [&](NodeId m) {
          if (tree_.is(m, "identifier")) {
            auto& places = assigned[tree_.raw_text(m)];
            // `a[a] = 1` mentions one name twice in one assignment. Comparing with the last entry
            // suffices, because assignments are handled one at a time. They come in preorder, so
            // each list stays sorted, as the binary search below needs.
            if (places.empty() || places.back() != tree_.preorder_index(n)) places.push_back(tree_.preorder_index(n));
          }
          return Step::Enter;
        });
    }
    if (!any_loop) return;
    each("while_stmt", [&](NodeId loop) {
      NodeId condition = kNoNode;
      for (NodeId c : tree_.named_children(loop, true))
        if (!tree_.is(c, "block")) {
          condition = c;
          break;
        }
      // Only a loop on a bare name is judged. Any other condition may depend on more than one
      // variable, or on a call.
      if (condition == kNoNode || !tree_.is(condition, "identifier")) return;
      NodeId body = find_block(tree_, loop);
      if (body == kNoNode || stops[body]) return;
      auto it = assigned.find(tree_.raw_text(condition));
      if (it != assigned.end()) {
        // Finds the first recorded assignment at or after the body and asks whether it still lies
        // inside. If the body covers places 10 to 19 and the list is {4, 12}, the search gives 12
        // and the loop is fine; with {4, 25} it gives 25, past the end, and the loop is reported.
        auto at = std::lower_bound(it->second.begin(), it->second.end(), tree_.preorder_index(body));
        if (at != it->second.end() && *at < tree_.subtree_end(body)) return;
      }
      report(loop, "W303", Severity::Info, fmt::format(msg::kConditionNeverModified, tree_.text(condition)));
    });
  }

  // W304.
  void coalesce_subscripts() {
    each("null_coalesce", [&](NodeId node) {
      std::vector<NodeId> operands = tree_.named_children(node, false);
      if (operands.empty()) return;
      NodeId parent = tree_[node].parent;
      bool all = parent != kNoNode && tree_.is(parent, "null_coalesce");
      std::size_t count = all ? operands.size() : 1;
      for (std::size_t k = 0; k < count; ++k) coalesce_operand(operands[k]);
    });
  }

  void coalesce_operand(NodeId operand) {
    // Parentheses around the operand are looked through for the test, but the finding is still
    // placed on the operand as written.
    NodeId inner = operand;
    while (inner != kNoNode && tree_.is(inner, "group")) inner = tree_.first_named_child(inner, false);
    if (inner == kNoNode || !tree_.is(inner, "chained")) return;
    std::vector<NodeId> members = tree_.named_children(inner, false);
    if (members.empty() || !tree_.is(members.back(), "index")) return;
    std::vector<NodeId> keys = tree_.named_children(members.back(), false);
    if (keys.empty()) return;
    // One key that is not a string or fstring literal clears the operand. Subscripts by number or
    // by variable are therefore not reported, nor are mixed keys.
    for (NodeId key : keys) {
      if (!tree_.is(key, "literal")) return;
      NodeId first = tree_.first_named_child(key, true);
      if (first == kNoNode || !(tree_.is(first, "string") || tree_.is(first, "fstring"))) return;
    }
    std::string text;
    // Several keys are shown as one tuple, since that is a single key to the container: `d["a",
    // "b"]` puts `("a", "b")` into the message and the suggestion.
    if (keys.size() == 1) {
      text = tree_.text(keys[0]);
    } else {
      std::string joined;
      for (std::size_t k = 0; k < keys.size(); ++k) {
        if (k) joined += ", ";
        joined += tree_.text(keys[k]);
      }
      text = "(" + joined + ")";
    }
    report(operand, "W304", Severity::Warning, fmt::format(msg::kCoalesceSubscript, text),
           fmt::format(msg::kUseGet, text));
  }

  // W401.
  void impure_broadcasts() {
    bool threaded = false;
    for (NodeId id : tree_.preorder()) {
      if (!tree_.is(id, "pragma_stmt")) continue;
      std::vector<NodeId> args;
      for (NodeId c : tree_.children(id))
        if (tree_.is(c, "pragma_arg")) args.push_back(c);
      if (args.size() < 2 || pragma_word(tree_, args[0]) != std::optional<std::string>("nd_mode")) continue;
      std::optional<std::string> mode = pragma_word(tree_, args[1]);
      if (mode == std::optional<std::string>("thread") || mode == std::optional<std::string>("process")) {
        threaded = true;
        break;
      }
    }
    if (!threaded) return;
    each("broadcast", [&](NodeId b) {
      descend(tree_, b, [&](NodeId n) {
        // An inner broadcast gets its own turn from `each`. Going into it here would report its
        // calls twice.
        if (n != b && tree_.is(n, "broadcast")) return Step::Skip;
        if (tree_.is(n, "call")) {
          NodeId callee = tree_.first_named_child(n, true);
          if (callee != kNoNode && tree_.is(callee, "identifier")) {
            std::string_view name = tree_.raw_text(callee);
            if (name == "print" || name == "input" || name == "open" || name == "breakpoint")
              report(callee, "W401", Severity::Warning, fmt::format(msg::kImpureBroadcast, name));
          }
        }
        return Step::Enter;
      });
    });
  }

  // I200.
  void nesting() {
    // Uses its own stack instead of `descend` because each entry has to carry the depth that holds
    // for its children.
    const std::uint64_t threshold = options_.max_nesting_depth;
    std::vector<std::pair<NodeId, std::uint64_t>> stack{{tree_.root(), 0}};
    while (!stack.empty()) {
      auto [id, depth] = stack.back();
      stack.pop_back();
      std::uint64_t inner = depth;
      if (tree_.is(id, "lambda_expr")) {
        // A lambda starts again at 0, so a function defined deep inside another is measured on its
        // own. With a limit of 3, the fourth nested construct is reported with depth 4, and a
        // fifth inside it again with depth 5.
        inner = 0;
      } else if (is_any(tree_[id].kind, {"if_expr", "while_stmt", "for_stmt", "try_stmt", "match_expr"})) {
        inner = depth + 1;
        if (inner > threshold)
          report(id, "I200", Severity::Hint, fmt::format(msg::kNestingDepth, inner, threshold));
      }
      auto children = tree_.children(id);
      for (std::size_t k = children.size(); k > 0; --k) stack.emplace_back(children[k - 1], inner);
    }
  }

  // I201.
  void complexity() {
    each("lambda_expr", [&](NodeId lambda) {
      // Starts at 1 for the straight path and adds one for each decision. A body with an if, one
      // elif and a match of three cases gives 1 + 1 + 1 + 2 = 5. An else adds nothing, and nested
      // lambdas are counted separately.
      std::uint64_t value = 1;
      if (NodeId body = find_block(tree_, lambda); body != kNoNode) {
        descend(tree_, body, [&](NodeId n) {
          std::string_view kind = tree_[n].kind;
          if (kind == "lambda_expr") return Step::Skip;
          if (is_any(kind, {"if_expr", "elif_clause", "while_stmt", "for_stmt", "bool_and", "bool_or"})) {
            ++value;
          } else if (kind == "match_expr") {
            std::uint64_t cases = 0;
            for (NodeId c : tree_.children(n))
              if (tree_.is(c, "match_case")) ++cases;
            // The guard matters because the counter is unsigned: subtracting one from zero cases
            // would wrap around.
            if (cases > 0) value += cases - 1;
          }
          return Step::Enter;
        });
      }
      if (value > options_.max_cyclomatic_complexity)
        report(lambda, "I201", Severity::Hint,
               fmt::format(msg::kComplexity, value, options_.max_cyclomatic_complexity));
    });
  }

  // I202.
  void statement_counts() {
    each("lambda_expr", [&](NodeId lambda) {
      NodeId body = find_block(tree_, lambda);
      if (body == kNoNode) return;
      // Counts only statements standing directly in the body. A compound statement counts once,
      // whatever the length of its own blocks.
      std::uint64_t count = 0;
      for (NodeId c : tree_.children(body))
        if (tree_.is(c, "statement")) ++count;
      if (count > options_.max_function_length)
        report(lambda, "I202", Severity::Hint,
               fmt::format(msg::kStatementCount, count, options_.max_function_length));
    });
  }

  // I203.
  void parameter_counts() {
    each("lambda_expr", [&](NodeId lambda) {
      NodeId params = tree_.first_child_of_kind(lambda, "lambda_params");
      if (params == kNoNode) return;
      // A parameter is left out only if its whole text is `self`; with an annotation or a default
      // it counts. The limit itself is allowed: with 5, the sixth parameter brings the finding.
      std::uint64_t count = 0;
      for (NodeId c : tree_.children(params))
        if ((tree_.is(c, "lambda_param") || tree_.is(c, "variadic_param")) && tree_.raw_text(c) != "self") ++count;
      if (count > options_.max_parameters)
        report(lambda, "I203", Severity::Hint,
               fmt::format(msg::kParameterCount, count, options_.max_parameters));
    });
  }

  // I103.
  void match_wildcards() {
    each("match_expr", [&](NodeId match) {
      for (NodeId c : tree_.children(match)) {
        // A guarded case cannot serve as the catch-all, because its guard may fail after the
        // pattern has matched. The return below leaves only the callback for this match, and
        // `each` goes on to the next one.
        if (!tree_.is(c, "match_case") || tree_.field_child(c, "guard") != kNoNode) continue;
        for (NodeId p : tree_.children(c))
          if ((tree_.is(p, "pattern") || tree_.is(p, "pattern_or")) && pattern_catches_all(tree_, p)) return;
      }
      report(match, "I103", Severity::Hint, std::string(msg::kNoWildcard), std::string(msg::kWildcardCase));
    });
  }

  const LintTree& tree_;
  const Lines& lines_;
  const LintOptions& options_;
  std::vector<Diagnostic>& out_;
};

}  // namespace semantic_checks_detail

void lint_semantic_checks(const LintTree& tree, const std::vector<std::string_view>& lines,
                          const LintOptions& options, std::vector<Diagnostic>& out) {
  semantic_checks_detail::Checks(tree, lines, options, out).run();
}

}  // namespace velmor::lint
