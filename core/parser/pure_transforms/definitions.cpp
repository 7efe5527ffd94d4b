// The four definition statements: struct, trait, enum and union, each one Op whose arguments
// describe the declaration positionally. The VM's builders and the semantic passes read these
// layouts by position, so argument order, container kinds and which trailing arguments are
// left out are a contract. The declaration checks that need no type information live here too:
// names, duplicates, default ordering, method decorators and operator method names.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

using ir::IROpCode;

// Common result of reading a field of a struct, trait or union. An empty name means that no
// identifier was found, and each caller decides whether that is an error: the union reader rejects
// it, while the struct reader stores an empty string. An empty default_value means that no default
// was written, which differs from a default whose value is None.
struct FieldDecl {
  std::optional<std::string> name;
  ir::IR type;                   // String of the annotation, or None
  std::optional<ir::IR> default_value;
};

// Children are told apart by kind and by position. A type_expr is the annotation wherever it
// stands, the first identifier is the name, and what follows the name is the default expression.
tl::expected<FieldDecl, std::string> parse_field_decl(TSNode field, std::string_view source) {
  FieldDecl decl;
  for (const TSNode& child : named_children(field)) {
    std::string_view kind = kind_of(child);
    if (kind == "type_expr") {
      // Tested before the other branches, so an annotation that comes after the name is not taken
      // for the default value.
      decl.type = make_text_string(child, source);
    } else if (kind == "identifier" && !decl.name) {
      std::string_view name = node_text(child, source);
      CHECK_TRANSFORM(check_declared_name(name, start_of(child)));
      decl.name = std::string(name);
    } else if (decl.name) {
      // A second identifier lands here because the name is already set. In a field "a" with
      // default "b", the node for "b" is transformed as an expression and not checked as a
      // declared name.
      TRY_TRANSFORM(decl.default_value, transform_node(child, source));
    }
  }
  return decl;
}

// Used for error messages. A child can fail before the declaration's own name has been read, and
// the message still needs some text in its place.
std::string name_or_unknown(const std::optional<std::string>& name) {
  return name ? *name : std::string(msg::kUnknownName);
}

// Looks at direct children only and keeps source order and duplicates. The texts are copied into
// strings, so the result does not depend on the source buffer.
std::vector<std::string> identifier_texts(const TSNode& node, std::string_view source) {
  std::vector<std::string> out;
  for (const TSNode& child : named_children(node)) {
    if (kind_of(child) == "identifier") out.emplace_back(node_text(child, source));
  }
  return out;
}

// Takes the names by value so that each string can be moved into its node. No names gives an empty
// List, not None; transform_struct_stmt relies on that difference for its extends argument.
ir::IR string_list(std::vector<std::string> names) {
  ir::NodeList items;
  items.reserve(names.size());
  for (std::string& name : names) items.push_back(ir::make_string(std::move(name)));
  return ir::make_list(std::move(items));
}

// Appends instead of assigning, so several clauses of the same kind add up in one list.
void append_identifiers(std::vector<std::string>& out, const TSNode& node, std::string_view source) {
  for (std::string& text : identifier_texts(node, source)) out.push_back(std::move(text));
}

// Decorator names found anywhere below a decorator node.
void collect_decorator_names(TSNode decorator, std::string_view source, std::vector<std::string>& out) {
  for (const TSNode& child : named_children(decorator)) {
    if (kind_of(child) == "identifier") {
      out.emplace_back(node_text(child, source));
    } else {
      collect_decorator_names(child, source, out);
    }
  }
}

// Tells read_method whose layout to produce. It selects the wording of the missing body error, the
// container of the parameters (Tuple for a struct, List for a trait) and whether the lambda
// carries the method's source span or 0, 0.
enum class MethodOwner { Struct, Trait };

// One struct_method of a struct or trait; nothing when the method has no name at all.
tl::expected<std::optional<ir::IR>, std::string> read_method(TSNode method, std::string_view source,
                                                              MethodOwner owner) {
  std::optional<std::string> name;
  std::optional<std::string> symbol;
  ir::NodeList params;
  std::optional<ir::IR> body;
  std::optional<ir::IR> return_type;
  std::vector<std::string> decorators;
  for (const TSNode& child : named_children(method)) {
    std::string_view kind = kind_of(child);
    if (kind == "identifier") {
      // The first identifier is the name; later ones are skipped without being checked.
      if (name) continue;
      std::string_view text = node_text(child, source);
      CHECK_TRANSFORM(check_declared_name(text, start_of(child)));
      name = std::string(text);
    } else if (kind == "operator_symbol") {
      // Only remembered here. The method name depends on the number of parameters as well, so it
      // is resolved after the loop, when the parameter list has been read whatever the order of
      // the children.
      symbol = std::string(node_text(child, source));
    } else if (kind == "lambda_params") {
      TRY_TRANSFORM(params, parse_lambda_params(child, source));
    } else if (kind == "block") {
      // Declared before the transform so that it is alive while the whole body is transformed, and
      // destroyed at the end of this branch, before the next child is read.
      FunctionBodyScope function_body;
      TRY_TRANSFORM(body, transform_node(child, source));
    } else if (kind == "type_expr") {
      return_type = make_text_string(child, source);
    } else if (kind == "decorator") {
      collect_decorator_names(child, source, decorators);
    }
  }
  // The count includes every declared parameter, self too. "-" with one parameter becomes op_neg,
  // with two op_sub, and with three it is an error. The resolved name replaces an identifier, so
  // the checks below see the final name.
  if (symbol) {
    std::optional<std::string_view> op_name = operator_method_name(*symbol, params.size());
    if (!op_name) return fail_at(method, fmt::format(msg::kInvalidOperatorMethod, *symbol, params.size()));
    name = std::string(*op_name);
  }
  // An empty optional is a success without a method; the struct and trait callers then add nothing
  // to their lists.
  if (!name) return std::optional<ir::IR>();

  auto decorated = [&](std::string_view which) {
    return std::find(decorators.begin(), decorators.end(), which) != decorators.end();
  };
  const bool is_abstract = decorated("abstract");
  const bool is_static = decorated("static");
  // The abstract case comes first, so an init that is both abstract and static gets the abstract
  // message.
  if (is_abstract && *name == "init") return fail_at(method, msg::kInitAbstract);
  if (!is_abstract && is_static && *name == "init") return fail_at(method, msg::kInitStatic);
  // A missing body is accepted only with the abstract decorator, in traits as well as structs.
  // Past this check body holds a value for each method that is not abstract, which the dereference
  // further down depends on.
  if (!is_abstract && !body) {
    return fail_at(method, owner == MethodOwner::Struct ? fmt::format(msg::kMethodWithoutBody, *name)
                                                         : fmt::format(msg::kTraitMethodWithoutBody, *name));
  }
  // A parameter is recognised as self when it is a Tuple whose first item is the String "self".
  // The kind and emptiness tests must come before the item is read. Only the first parameter is
  // examined, and abstract static methods are checked too.
  if (is_static && !params.empty()) {
    const ir::IR& first = params.front();
    if (first.is(ir::IRKind::Tuple) && !first.list().empty() && first.list()[0].is(ir::IRKind::String) &&
        first.list()[0].text() == "self") {
      return fail_at(method, fmt::format(msg::kStaticWithSelf, *name));
    }
  }

  // The container kind is part of the layout, so the two owners can't be merged into one form
  // here.
  ir::IR params_ir = owner == MethodOwner::Struct ? ir::make_tuple(std::move(params)) : ir::make_list(std::move(params));
  // An abstract method is a tuple of four: name, None in place of the lambda, the static flag, and
  // a (parameters, return type or None) signature. A concrete one is a tuple of three: name,
  // lambda, static flag.
  if (is_abstract) {
    ir::IR signature = ir::make_tuple(nodes(std::move(params_ir), return_type ? std::move(*return_type) : ir::make_none()));
    return ir::make_tuple(nodes(ir::make_string(std::move(*name)), ir::make_none(), ir::make_bool(is_static),
                                std::move(signature)));
  }
  ir::NodeList lambda_args = nodes(std::move(params_ir), std::move(*body));
  // The return type is left out when absent, not filled with None, so the lambda has two or three
  // arguments. The abstract signature above does the opposite and always has two items.
  if (return_type) lambda_args.push_back(std::move(*return_type));
  std::uint64_t start = owner == MethodOwner::Struct ? start_of(method) : 0;
  std::uint64_t end = owner == MethodOwner::Struct ? end_of(method) : 0;
  ir::IR lambda = make_op(IROpCode::OpLambda, std::move(lambda_args), start, end);
  return ir::make_tuple(nodes(ir::make_string(std::move(*name)), std::move(lambda), ir::make_bool(is_static)));
}

}  // namespace

// The parameter count picks the table, so "+" means op_add for two parameters and op_pos for one.
// Any other count, or a symbol missing from the chosen table, gives nullopt. The returned view
// points at a string literal in a static table, so it stays valid after the local buffer is gone.
std::optional<std::string_view> operator_method_name(std::string_view symbol, std::size_t param_count) {
  // "not   in" and "not in" name the same operator.
  std::string joined;
  // Only symbols with a space are rebuilt. For "not   in" the first round copies "not", the second
  // skips three spaces and adds " in", giving "not in", the spelling in the table.
  if (symbol.find(' ') != std::string_view::npos) {
    std::size_t i = 0;
    while (i < symbol.size()) {
      while (i < symbol.size() && symbol[i] == ' ') ++i;
      std::size_t start = i;
      while (i < symbol.size() && symbol[i] != ' ') ++i;
      // Trailing spaces cause a last round that finds no word; without this test it would add a
      // separator and the lookup would miss.
      if (i > start) {
        if (!joined.empty()) joined.push_back(' ');
        joined.append(symbol.substr(start, i - start));
      }
    }
    // From here symbol views joined, which is why joined is declared outside this block: it has to
    // outlive the lookups below.
    symbol = joined;
  }
  struct Entry {
    std::string_view symbol;
    std::string_view name;
  };
  static constexpr Entry kBinary[] = {
      {"+", "op_add"},     {"-", "op_sub"},     {"*", "op_mul"},      {"/", "op_div"},    {"//", "op_floordiv"},
      {"%", "op_mod"},     {"**", "op_pow"},    {"==", "op_eq"},      {"!=", "op_ne"},    {"<", "op_lt"},
      {"<=", "op_le"},     {">", "op_gt"},      {">=", "op_ge"},      {"&", "op_band"},   {"|", "op_bor"},
      {"^", "op_bxor"},    {"<<", "op_lshift"}, {">>", "op_rshift"},  {"in", "op_in"},    {"not in", "op_not_in"},
  };
  static constexpr Entry kUnary[] = {{"+", "op_pos"}, {"-", "op_neg"}, {"~", "op_bnot"}};
  if (param_count == 2) {
    for (const Entry& e : kBinary) {
      if (e.symbol == symbol) return e.name;
    }
  } else if (param_count == 1) {
    for (const Entry& e : kUnary) {
      if (e.symbol == symbol) return e.name;
    }
  }
  return std::nullopt;
}

// Collects the parts in one pass over the children, then builds name, fields, and optionally
// implements, extends and methods, in that order. The missing name is checked after the pass, so
// an error inside a field or method is reported first.
TransformResult transform_struct_stmt(const TSNode& node, std::string_view source) {
  std::optional<std::string> name;
  ir::NodeList fields;
  std::vector<std::string> implements;
  std::vector<std::string> extends;
  bool has_extends_clause = false;
  ir::NodeList methods;
  bool previous_had_default = false;
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "identifier") {
      if (!name) name = std::string(node_text(child, source));
    } else if (kind == "struct_field") {
      TRY_TRANSFORM(FieldDecl decl, parse_field_decl(child, source));
      std::string field_name = decl.name.value_or("");
      const bool has_default = decl.default_value.has_value();
      // Comparing with the previous field is enough, because the first field without a default
      // after one with a default already fails. For a, b = 1, c the error is at c. Methods between
      // fields leave the flag alone.
      if (!has_default && previous_had_default) {
        return fail_at(child, fmt::format(msg::kNonDefaultAfterDefault, field_name));
      }
      previous_had_default = has_default;
      // The layout is name, has_default, default, type. The flag is needed because the third item
      // is None both for no default and for a default written as None.
      fields.push_back(ir::make_tuple(nodes(ir::make_string(std::move(field_name)), ir::make_bool(has_default),
                                            has_default ? std::move(*decl.default_value) : ir::make_none(),
                                            std::move(decl.type))));
    } else if (kind == "struct_implements") {
      append_identifiers(implements, child, source);
    } else if (kind == "struct_extends") {
      // Records that the clause exists, apart from the names it holds: with a clause the argument
      // is a List, even an empty one, and without it None.
      has_extends_clause = true;
      append_identifiers(extends, child, source);
    } else if (kind == "struct_method") {
      TRY_TRANSFORM(std::optional<ir::IR> method, read_method(child, source, MethodOwner::Struct));
      if (method) methods.push_back(std::move(*method));
    }
  }
  if (!name) return fail_at(node, msg::kStructWithoutName);

  ir::NodeList args = nodes(ir::make_string(std::move(*name)), ir::make_tuple(std::move(fields)));
  const bool has_methods = !methods.empty();
  // Arguments are read by position, so an earlier slot must be filled whenever a later one is
  // present. A plain struct has two arguments, one with only implements three, one with only
  // extends four (implements is an empty List), and one with only methods five: name, fields,
  // empty List, None, methods.
  if (!implements.empty() || has_extends_clause || has_methods) args.push_back(string_list(std::move(implements)));
  if (has_extends_clause || has_methods) {
    args.push_back(has_extends_clause ? string_list(std::move(extends)) : ir::make_none());
  }
  if (has_methods) args.push_back(ir::make_list(std::move(methods)));
  return make_op(IROpCode::OpStruct, std::move(args), start_of(node), end_of(node));
}

// The result is name, parents, an empty Tuple and, if there are any, the methods. The parents List
// is present even when empty, which keeps the later positions fixed.
TransformResult transform_trait_stmt(const TSNode& node, std::string_view source) {
  std::optional<std::string> name;
  std::vector<std::string> parents;
  ir::NodeList methods;
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "identifier") {
      if (!name) name = std::string(node_text(child, source));
    } else if (kind == "trait_extends") {
      append_identifiers(parents, child, source);
    } else if (kind == "struct_method") {
      TRY_TRANSFORM(std::optional<ir::IR> method, read_method(child, source, MethodOwner::Trait));
      if (method) methods.push_back(std::move(*method));
    } else if (kind == "struct_field") {
      // A field in a trait always ends in an error. It is parsed only to name the field in the
      // message, and a fault inside the field itself is reported instead.
      TRY_TRANSFORM(FieldDecl decl, parse_field_decl(child, source));
      return fail_at(child, fmt::format(msg::kTraitField, name_or_unknown(name), decl.name.value_or("")));
    }
  }
  if (!name) return fail_at(node, msg::kTraitWithoutName);
  ir::NodeList args = nodes(ir::make_string(std::move(*name)), string_list(std::move(parents)), ir::make_tuple({}));
  if (!methods.empty()) args.push_back(ir::make_list(std::move(methods)));
  return make_op(IROpCode::TraitDef, std::move(args), start_of(node), end_of(node));
}

// The variants list keeps source order for the result, while the set serves only to find
// duplicates.
TransformResult transform_enum_stmt(const TSNode& node, std::string_view source) {
  std::optional<std::string> name;
  ir::NodeList variants;
  std::set<std::string, std::less<>> seen;
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "identifier") {
      if (!name) name = std::string(node_text(child, source));
    } else if (kind == "enum_variant") {
      auto variant_node = child_by_field(child, kNameField);
      if (!variant_node) return fail_at(child, msg::kEnumVariantWithoutName);
      std::string_view variant = node_text(*variant_node, source);
      CHECK_TRANSFORM(check_declared_name(variant, start_of(child)));
      // emplace reports false when the name is already in the set, so for A, B, A the third
      // variant fails and the error points at that one.
      if (!seen.emplace(variant).second) {
        return fail_at(child, fmt::format(msg::kEnumDuplicateVariant, name_or_unknown(name), variant));
      }
      variants.push_back(ir::make_string(std::string(variant)));
    }
  }
  if (!name) return fail_at(node, msg::kEnumWithoutName);
  // Checked after the name, since the message quotes it.
  if (variants.empty()) return fail_at(node, fmt::format(msg::kEnumWithoutVariants, *name));
  return make_op(IROpCode::EnumDef, nodes(ir::make_string(std::move(*name)), ir::make_tuple(std::move(variants))),
                 start_of(node), end_of(node));
}

namespace {

// Returns (name, List of fields) and records the name in variant_names, which the caller shares
// between all variants and passes on to the method reader.
TransformResult read_union_variant(TSNode variant, std::string_view source, const std::optional<std::string>& union_name,
                                   std::set<std::string, std::less<>>& variant_names) {
  std::optional<std::string> name;
  ir::NodeList fields;
  std::set<std::string, std::less<>> field_names;
  for (const TSNode& child : named_children(variant)) {
    std::string_view kind = kind_of(child);
    if (kind == "identifier") {
      if (name) continue;
      std::string_view text = node_text(child, source);
      CHECK_TRANSFORM(check_declared_name(text, start_of(child)));
      name = std::string(text);
    } else if (kind == "union_field") {
      TRY_TRANSFORM(FieldDecl decl, parse_field_decl(child, source));
      if (!decl.name) return fail_at(child, msg::kUnionFieldWithoutName);
      // The set is local to this variant, so two variants may use the same field name but one
      // variant may not repeat it.
      if (!field_names.emplace(*decl.name).second) {
        return fail_at(child, fmt::format(msg::kUnionDuplicateField, name_or_unknown(union_name),
                                          name_or_unknown(name), *decl.name));
      }
      fields.push_back(ir::make_tuple(nodes(ir::make_string(std::move(*decl.name)), std::move(decl.type))));
    }
  }
  if (!name) return fail_at(variant, msg::kUnionVariantWithoutName);
  // Registered after the fields are read, so a bad field is reported before a duplicate variant
  // name.
  if (!variant_names.emplace(*name).second) {
    return fail_at(variant, fmt::format(msg::kUnionDuplicateVariant, name_or_unknown(union_name), *name));
  }
  return ir::make_tuple(nodes(ir::make_string(std::move(*name)), ir::make_list(std::move(fields))));
}

// Returns (name, lambda), without the static flag that read_method adds, and decorators are not
// looked at. Here a missing name is an error, not a skipped method. variant_names is only read,
// while method_names grows with each accepted name.
TransformResult read_union_method(TSNode method, std::string_view source, const std::optional<std::string>& union_name,
                                  const std::set<std::string, std::less<>>& variant_names,
                                  std::set<std::string, std::less<>>& method_names) {
  std::optional<std::string> name;
  ir::NodeList params;
  std::optional<ir::IR> body;
  std::optional<ir::IR> return_type;
  for (const TSNode& child : named_children(method)) {
    std::string_view kind = kind_of(child);
    if (kind == "identifier") {
      if (name) continue;
      std::string_view text = node_text(child, source);
      CHECK_TRANSFORM(check_declared_name(text, start_of(child)));
      name = std::string(text);
    } else if (kind == "lambda_params") {
      TRY_TRANSFORM(params, parse_lambda_params(child, source));
    } else if (kind == "block") {
      FunctionBodyScope function_body;
      TRY_TRANSFORM(body, transform_node(child, source));
    } else if (kind == "type_expr") {
      return_type = make_text_string(child, source);
    }
  }
  std::string owner = name_or_unknown(union_name);
  if (!name) return fail_at(method, msg::kUnionMethodWithoutName);
  if (*name == "init") return fail_at(method, fmt::format(msg::kUnionInit, owner));
  // Variants and methods share one set of names within a union: a method named like a variant
  // already read is refused.
  if (variant_names.count(*name) != 0) return fail_at(method, fmt::format(msg::kUnionMethodCollides, owner, *name));
  if (!method_names.emplace(*name).second) {
    return fail_at(method, fmt::format(msg::kUnionDuplicateMethod, owner, *name));
  }
  // Every union method needs a body, as there is no abstract form here; the dereference in the
  // next statement depends on this check.
  if (!body) return fail_at(method, fmt::format(msg::kUnionMethodWithoutBody, owner, *name));
  // Parameters are a Tuple, as for struct methods, and the return type is appended only when
  // present.
  ir::NodeList lambda_args = nodes(ir::make_tuple(std::move(params)), std::move(*body));
  if (return_type) lambda_args.push_back(std::move(*return_type));
  ir::IR lambda = make_op(IROpCode::OpLambda, std::move(lambda_args), start_of(method), end_of(method));
  return ir::make_tuple(nodes(ir::make_string(std::move(*name)), std::move(lambda)));
}

}  // namespace

// Owns the two name sets and hands them to the readers for each variant and method, so duplicates
// are found across the whole union. The name passed along is whatever has been read so far.
TransformResult transform_union_stmt(const TSNode& node, std::string_view source) {
  std::optional<std::string> name;
  std::vector<std::string> type_params;
  ir::NodeList variants;
  ir::NodeList methods;
  std::set<std::string, std::less<>> variant_names;
  std::set<std::string, std::less<>> method_names;
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "identifier") {
      if (!name) name = std::string(node_text(child, source));
    } else if (kind == "type_params") {
      append_identifiers(type_params, child, source);
    } else if (kind == "union_variant") {
      TRY_TRANSFORM(ir::IR variant, read_union_variant(child, source, name, variant_names));
      variants.push_back(std::move(variant));
    } else if (kind == "union_method") {
      TRY_TRANSFORM(ir::IR method, read_union_method(child, source, name, variant_names, method_names));
      methods.push_back(std::move(method));
    }
  }
  if (!name) return fail_at(node, msg::kUnionWithoutName);
  if (variants.empty()) return fail_at(node, fmt::format(msg::kUnionWithoutVariants, *name));
  // The type parameters are passed even when the List is empty, so the variants are always the
  // third argument. Methods come last and can be left out without moving anything else.
  ir::NodeList args =
      nodes(ir::make_string(std::move(*name)), string_list(std::move(type_params)), ir::make_list(std::move(variants)));
  if (!methods.empty()) args.push_back(ir::make_list(std::move(methods)));
  return make_op(IROpCode::UnionDef, std::move(args), start_of(node), end_of(node));
}

}  // namespace velmor::parser
