// The scope name collectors. Each is a pre-order walk over its own stack of nodes; children are
// pushed last first, so they come off in source order.
#include "tools/lint_cfg/scope_collectors.h"

#include <utf8proc.h>

#include "core/ir/utf8.h"
#include "core/parser/transform_helpers.h"

namespace velmor::lint_cfg {
namespace scope_collectors_detail {

using parser::all_children;
using parser::child_by_field;
using parser::kind_of;

// Gathers the names that syntax binds or reads, and the function bodies with their parameters. The
// small kind tests decide which nodes a walk enters, skips or takes a name from.
// collect_bound_names handles the statements of a scope and passes targets to collect_target_names
// and match patterns to collect_pattern_bindings, while collect_function_scopes calls
// collect_params for each function that has a block. Results are added to the caller's set or
// list, which is never cleared, so several calls can fill one collection.
void push_children_reversed(TSNode node, std::vector<TSNode>& stack) {
  const std::vector<TSNode> children = all_children(node);
  for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
}

// The kinds a target walk looks inside. Anything else that is not an identifier ends the walk
// there, so names inside such a target are not taken as bound.
bool is_target_container(std::string_view kind) {
  return kind == "lvalue" || kind == "unpack_tuple" || kind == "unpack_items" || kind == "unpack_target" ||
         kind == "unpack_sequence";
}

// Subtrees that collect_read_names drops whole. The three function kinds are among them, so a name
// read only inside a nested lambda does not count as a read of the enclosing expression.
bool is_unread_kind(std::string_view kind) {
  return kind == "lambda_expr" || kind == "struct_stmt" || kind == "trait_stmt" || kind == "struct_method" ||
         kind == "union_stmt" || kind == "enum_stmt" || kind == "union_method" || kind == "getattr";
}

bool is_pattern_container(std::string_view kind) {
  return kind == "pattern" || kind == "pattern_or" || kind == "pattern_enum" || kind == "pattern_star" ||
         kind == "pattern_tuple" || kind == "pattern_items" || kind == "pattern_struct";
}

bool is_match_pattern_kind(std::string_view kind) {
  return kind == "pattern" || kind == "pattern_or" || kind == "pattern_var" || kind == "pattern_star" ||
         kind == "pattern_tuple" || kind == "pattern_struct" || kind == "pattern_literal" || kind == "pattern_wildcard";
}

bool starts_upper_case(std::string_view text) {
  if (text.empty()) return false;
  utf8proc_int32_t cp = 0;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                  static_cast<utf8proc_ssize_t>(text.size()), &cp);
  // utf8proc reports malformed input with a negative count, in which case cp holds no usable
  // character.
  if (n <= 0) return false;
  return utf8proc_isupper(cp);
}

}  // namespace scope_collectors_detail

using parser::all_children;
using parser::child_by_field;
using parser::kind_of;
using scope_collectors_detail::is_match_pattern_kind;
using scope_collectors_detail::is_pattern_container;
using scope_collectors_detail::is_target_container;
using scope_collectors_detail::is_unread_kind;
using scope_collectors_detail::push_children_reversed;
using scope_collectors_detail::starts_upper_case;

std::string lint_node_text(TSNode node, std::string_view source) {
  const std::uint32_t start = ts_node_start_byte(node);
  const std::uint32_t end = ts_node_end_byte(node);
  // A span that does not fit the source also gives an empty string, as can happen when the tree
  // was parsed from a different text; without the test, substr could throw.
  if (start > source.size() || end > source.size() || end < start) return {};
  const std::string_view text = source.substr(start, end - start);
  if (!ir::is_valid_utf8(text)) return {};
  return std::string(text);
}

bool is_function_kind(std::string_view kind) {
  return kind == "lambda_expr" || kind == "struct_method" || kind == "union_method";
}


void collect_target_names(TSNode node, std::string_view source, NameSet& names) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::string_view kind = kind_of(n);
    if (kind == "identifier") {
      names.insert(lint_node_text(n, source));
    } else if (is_target_container(kind)) {
      push_children_reversed(n, stack);
    }
  }
}

void collect_read_names(TSNode node, std::string_view source, NameSet& names) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::string_view kind = kind_of(n);
    if (is_unread_kind(kind)) continue;
    // Only the identifiers directly under a callattr are left out. Its other children are walked,
    // so names in the arguments still count as reads.
    if (kind == "callattr") {
      const std::vector<TSNode> children = all_children(n);
      for (auto it = children.rbegin(); it != children.rend(); ++it)
        if (kind_of(*it) != "identifier") stack.push_back(*it);
    } else if (kind == "kwarg" || kind == "dict_kwarg") {
      // Only the value is followed: in a keyword argument such as size=n, n is read and size is
      // not.
      if (auto value = child_by_field(n, "value")) stack.push_back(*value);
    } else if (kind == "identifier") {
      names.insert(lint_node_text(n, source));
    } else {
      push_children_reversed(n, stack);
    }
  }
}

void collect_bound_names(TSNode node, TSNode scope_root, std::string_view source, NameSet& names) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::string_view kind = kind_of(n);
    // The root of the scope is exempt, because a caller may pass a function node itself as
    // scope_root; without the exemption the walk would stop at its first node.
    if (!ts_node_eq(n, scope_root) && is_function_kind(kind)) continue;
    if (kind == "for_stmt") {
      for (TSNode child : all_children(n)) {
        if (kind_of(child) == "unpack_target") {
          collect_target_names(child, source, names);
          // Only the first unpack_target holds the loop's own names. Loops nested in the body are
          // reached through the push at the end.
          break;
        }
      }
    } else if (kind == "assignment") {
      const std::vector<TSNode> children = all_children(n);
      // Searches from the right for the last plain "=" token; everything before it is a target.
      // For a = b = c the children are a, =, b, =, c, so last_eq is 3 and both a and b are bound.
      // The value children.size() means that no such token exists, and then nothing is bound.
      std::size_t last_eq = children.size();
      for (std::size_t i = children.size(); i-- > 0;) {
        if (!ts_node_is_named(children[i]) && lint_node_text(children[i], source) == "=") {
          last_eq = i;
          break;
        }
      }
      if (last_eq != children.size())
        for (std::size_t i = 0; i < last_eq; ++i) collect_target_names(children[i], source, names);
    } else if (kind == "match_case") {
      for (TSNode child : all_children(n)) {
        if (is_match_pattern_kind(kind_of(child))) {
          collect_pattern_bindings(child, source, names);
          break;
        }
      }
    } else if (kind == "struct_stmt" || kind == "trait_stmt") {
      auto name = child_by_field(n, "name");
      if (name && kind_of(*name) == "identifier") names.insert(lint_node_text(*name, source));
    } else if (kind == "except_clause") {
      auto binding = child_by_field(n, "binding");
      if (binding && kind_of(*binding) == "identifier") names.insert(lint_node_text(*binding, source));
    }
    // Runs for every kind that was not skipped, since statements nested in loops, branches and
    // cases bind names in the same scope. The set absorbs names found twice.
    push_children_reversed(n, stack);
  }
}

void collect_pattern_bindings(TSNode node, std::string_view source, NameSet& names) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::string_view kind = kind_of(n);
    if (is_pattern_container(kind)) {
      push_children_reversed(n, stack);
    } else if (kind == "identifier") {
      std::string text = lint_node_text(n, source);
      // A bare identifier binds unless it is "_" or starts with an upper-case letter: a pattern
      // identifier x gives a name, while Some does not.
      if (text != "_" && !starts_upper_case(text)) names.insert(std::move(text));
    } else if (kind == "pattern_var") {
      // The name is the first child of a pattern_var and is inserted as written; the tests for "_"
      // and upper case above do not apply to it.
      if (ts_node_child_count(n) > 0) {
        const TSNode first = ts_node_child(n, 0);
        if (kind_of(first) == "identifier") names.insert(lint_node_text(first, source));
      }
    }
  }
}

std::vector<ScopeParam> collect_params(TSNode function, std::string_view source) {
  std::vector<ScopeParam> params;
  for (TSNode child : all_children(function)) {
    if (kind_of(child) != "lambda_params") continue;
    for (TSNode param : all_children(child)) {
      const std::string_view kind = kind_of(param);
      if (kind != "lambda_param" && kind != "variadic_param") continue;
      // A parameter whose name field is missing or not an identifier is left out, so the result
      // can be shorter than the written list.
      auto name = child_by_field(param, "name");
      if (name && kind_of(*name) == "identifier") params.push_back({lint_node_text(*name, source), *name});
    }
    // Only the first lambda_params belongs to this function.
    break;
  }
  return params;
}

void collect_function_scopes(TSNode node, std::string_view source, std::vector<FunctionScope>& scopes) {
  std::vector<TSNode> stack{node};
  while (!stack.empty()) {
    const TSNode n = stack.back();
    stack.pop_back();
    const std::vector<TSNode> children = all_children(n);
    // A function without a block child yields no scope, but its children are still walked, so
    // functions nested in it are found.
    if (is_function_kind(kind_of(n))) {
      for (TSNode child : children) {
        if (kind_of(child) == "block") {
          scopes.push_back({child, collect_params(n, source), n});
          // The first block is taken as the body, so a function adds at most one scope.
          break;
        }
      }
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace velmor::lint_cfg
