// Plain calls, the statement wrapper with its import form, and pragmas.
//
// `import('mod')` written alone as a statement binds the module to a name taken from its spec,
// so it means `mod = import('mod')`; this is the one place where the transforms produce an
// Identifier rather than a Ref. A spec whose name part has a dot is refused rather than guessed.
#include <algorithm>

#include <fmt/format.h>

#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

// The string node of a statement that is nothing but import(<string literal>), if it is one.
[[gnu::noinline]] std::optional<TSNode> import_spec_node(const TSNode& call, std::string_view source) {
  NodeVec parts = named_children(call);
  auto callee = std::find_if(parts.begin(), parts.end(), [](TSNode n) { return kind_of(n) == "identifier"; });
  if (callee == parts.end() || node_text(*callee, source) != "import") return std::nullopt;
  auto arguments = std::find_if(parts.begin(), parts.end(), [](TSNode n) { return kind_of(n) == "arguments"; });
  if (arguments == parts.end()) return std::nullopt;

  NodeVec positional;
  bool has_keywords = false;
  for (const TSNode& child : named_children(*arguments)) {
    std::string_view kind = kind_of(child);
    if (kind == "args") {
      NodeVec items = named_children(child);
      positional.append(items.data(), items.size());
    } else if (kind == "kwarg" || kind == "kwargs" || kind == "args_kwargs") {
      has_keywords = true;
    } else {
      positional.push_back(child);
    }
  }
  if (positional.size() != 1 || has_keywords || kind_of(positional[0]) != "literal") return std::nullopt;
  NodeVec literal = named_children(positional[0]);
  if (literal.size() != 1 || kind_of(literal[0]) != "string") return std::nullopt;
  return literal[0];
}

bool is_quote(char c) { return c == '\'' || c == '"'; }

[[gnu::noinline]] TransformResult transform_import_statement(const TSNode& call, const TSNode& spec_node, std::string_view source) {
  std::string_view spec = node_text(spec_node, source);
  while (!spec.empty() && is_quote(spec.front())) spec.remove_prefix(1);
  while (!spec.empty() && is_quote(spec.back())) spec.remove_suffix(1);
  std::string_view name = spec;
  while (!name.empty() && name.front() == '.') name.remove_prefix(1);
  if (name.empty()) return fail_at(spec_node, msg::kEmptyImportSpec);
  if (name.find('.') != std::string_view::npos) {
    return fail_at(spec_node, fmt::format(msg::kAmbiguousImport, spec, spec));
  }
  TRY_TRANSFORM(ir::IR call_ir, transform_call(call, source));
  return make_op(ir::IROpCode::SetLocals,
                 nodes(ir::make_tuple(nodes(ir::make_identifier(std::string(name)))), std::move(call_ir),
                       ir::make_bool(false)),
                 start_of(call), end_of(call));
}

}  // namespace

TransformResult transform_call_statement(const TSNode& call, std::string_view source) {
  if (auto spec = import_spec_node(call, source)) return transform_import_statement(call, *spec, source);
  return transform_node(call, source);
}

TransformResult transform_call(const TSNode& node, std::string_view source) {
  std::optional<ir::IR> callee;
  std::string_view callee_text;
  Arguments arguments;
  for (const TSNode& child : named_children(node)) {
    const NodeKind kind = node_kind(child);
    if (kind == NodeKind::Identifier) {
      callee = make_ref_of(child, source);
      callee_text = node_text(child, source);
    } else if (kind == NodeKind::Arguments) {
      TRY_TRANSFORM(arguments, collect_arguments(child, source));
    }
  }
  if (!callee) return fail_at(node, msg::kCallWithoutFunction);
  if (callee_text == "pragma") {
    return make_op(ir::IROpCode::Pragma, std::move(arguments.positional), std::move(arguments.keywords),
                   start_of(node), end_of(node));
  }
  return make_call(std::move(*callee), std::move(arguments.positional), std::move(arguments.keywords),
                   start_of(node), end_of(node));
}

TransformResult transform_arg_spread(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return fail_at(node, msg::kArgSpreadEmpty);
  TRY_TRANSFORM(ir::IR value, transform_node(children[0], source));
  return ir::make_tuple(nodes(ir::make_string("*"), std::move(value)));
}

TransformResult transform_statement(const TSNode& node, std::string_view source) {
  // A statement nearly always wraps one node: it is read alone, by the tree's own count, without
  // a walk that lists the children. The count takes comments in; the list below leaves them out.
  if (ts_node_named_child_count(node) == 1) {
    TSNode only = ts_node_named_child(node, 0);
    if (!ts_node_is_null(only)) return transform_lone_child(only, source, LoneChildOf::Statement);
  }
  NodeVec children = named_children(node);
  if (children.size() == 1) return transform_lone_child(children[0], source, LoneChildOf::Statement);
  return transform_generic_children(children, source);
}

TransformResult transform_pragma_stmt(const TSNode& node, std::string_view source) {
  TRY_TRANSFORM(ir::NodeList args, transform_all(named_children(node), source));
  return make_op(ir::IROpCode::Pragma, std::move(args), start_of(node), end_of(node));
}

TransformResult transform_pragma_qualified(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.size() < 2) return fail_at(node, msg::kPragmaQualifiedIncomplete);
  return make_text_string(children[1], source);
}

}  // namespace velmor::parser
