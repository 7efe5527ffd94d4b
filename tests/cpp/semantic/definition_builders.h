// Builders for the definitions, patterns and typed parameters the analyzer tests need, shaped
// as the transforms build them (see ir_builders.h for the basic nodes).
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ir_builders.h"

namespace velmor::semantic::test {

// (name, default, annotation) with a default value.
inline IR param_default(std::string name, IR default_value, std::string annotation) {
  return tup(str(std::move(name)), std::move(default_value), str(std::move(annotation)));
}
// The rest parameter ("*", name).
inline IR rest_param(std::string name) { return tup(str("*"), str(std::move(name))); }

// A lambda with a return annotation, at a span.
inline IR typed_lambda(IR parameter_list, IR body, std::string result, std::uint64_t start, std::uint64_t end) {
  return with_span(op(IROpCode::OpLambda, std::move(parameter_list), std::move(body), str(std::move(result))), start,
                   end);
}

template <class... T>
IR list_literal(T&&... items) { return op(IROpCode::ListLiteral, std::forward<T>(items)...); }
template <class... T>
IR tuple_literal(T&&... items) { return op(IROpCode::TupleLiteral, std::forward<T>(items)...); }

inline IR get_attr(std::string object, std::string attribute) {
  return op(IROpCode::GetAttr, ref(std::move(object)), str(std::move(attribute)));
}

// A struct field (name, has-default, default, annotation), without or with a default.
inline IR field(std::string name, std::string type) {
  return tup(str(std::move(name)), boolean(false), none(), str(std::move(type)));
}
inline IR field(std::string name, std::string type, IR default_value) {
  return tup(str(std::move(name)), boolean(true), std::move(default_value), str(std::move(type)));
}
// struct Name { fields... } at a span.
template <class... F>
IR struct_def(std::string name, std::uint64_t start, std::uint64_t end, F&&... fields) {
  return op_list(IROpCode::OpStruct, nodes(str(std::move(name)), tup(std::forward<F>(fields)...)), start, end);
}

inline IR enum_def(std::string name, std::initializer_list<const char*> variants) {
  NodeList items;
  for (const char* v : variants) items.push_back(str(v));
  return op(IROpCode::EnumDef, str(std::move(name)), ir::make_tuple(std::move(items)));
}

// union Name[params] { Variant(field: type, ...), ... }.
struct VariantSpec {
  std::string name;
  std::vector<std::pair<std::string, std::string>> fields;
};
inline IR union_def(std::string name, std::vector<std::string> type_params, std::vector<VariantSpec> variants) {
  NodeList params;
  for (std::string& p : type_params) params.push_back(str(std::move(p)));
  NodeList items;
  for (VariantSpec& v : variants) {
    NodeList fields;
    for (auto& [field, type] : v.fields) fields.push_back(tup(str(field), str(type)));
    items.push_back(tup(str(v.name), ir::make_list(std::move(fields))));
  }
  return op(IROpCode::UnionDef, str(std::move(name)), ir::make_list(std::move(params)), ir::make_list(std::move(items)));
}

inline IR bool_pattern(bool value) { return ir::make_pattern_literal(boolean(value)); }
inline IR wildcard() { return ir::make_pattern_wildcard(); }
inline IR enum_pattern(std::string enum_name, std::string variant) {
  return ir::make_pattern_enum({std::move(enum_name), std::move(variant)});
}
inline IR struct_pattern(std::string name, std::string variant, std::vector<std::string> fields) {
  return ir::make_pattern_struct({std::move(name), std::move(variant), std::move(fields)});
}

}  // namespace velmor::semantic::test
