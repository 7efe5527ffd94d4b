// Which names a piece of syntax binds or reads, and where the function bodies are: the small
// walkers the lint graph builder and the flow-lint entry ask before and beside the graph. Pure
// functions of the tree and the source; every walk keeps its own stack, never the C stack, so
// any depth of nesting is walked.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tree_sitter/api.h>

namespace velmor::lint_cfg {

using NameSet = std::unordered_set<std::string>;

struct ScopeParam {
  std::string name;
  TSNode node;  // the parameter's name identifier
};

struct FunctionScope {
  TSNode body;  // the function's block
  std::vector<ScopeParam> params;
  TSNode function;  // the lambda or method itself
};

// The node's source text; empty when the bytes are not valid UTF-8.
std::string lint_node_text(TSNode node, std::string_view source);

// True for the kinds that open a function scope: lambdas, struct and union methods.
bool is_function_kind(std::string_view kind);

// The names an assignment or loop target binds ("setattr" targets bind none).
void collect_target_names(TSNode node, std::string_view source, NameSet& names);
// The names an expression reads: nested functions and declarations are not entered, attribute
// and method names and keyword names are not reads.
void collect_read_names(TSNode node, std::string_view source, NameSet& names);
// The names the statements below node bind for the scope of scope_root: other functions met on
// the way keep their bindings to themselves.
void collect_bound_names(TSNode node, TSNode scope_root, std::string_view source, NameSet& names);
// The variables a match pattern binds.
void collect_pattern_bindings(TSNode node, std::string_view source, NameSet& names);
// The parameters of a lambda or method, in source order.
std::vector<ScopeParam> collect_params(TSNode function, std::string_view source);
// Every function body below node (itself included), in pre-order.
void collect_function_scopes(TSNode node, std::string_view source, std::vector<FunctionScope>& scopes);

}  // namespace velmor::lint_cfg
