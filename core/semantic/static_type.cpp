// Constructors and the text form of StaticType.
#include "core/semantic/static_type.h"

namespace velmor::semantic {

// The caller's element moves into args[0], the slot that element() reads back. An element of
// Unknown kind is stored like any other and only affects the text form.
StaticType StaticType::list(StaticType element) {
  StaticType t = of(StaticTypeKind::List);
  t.args.push_back(std::move(element));
  return t;
}

StaticType StaticType::set(StaticType element) {
  StaticType t = of(StaticTypeKind::Set);
  t.args.push_back(std::move(element));
  return t;
}

// The order is fixed: key in args[0], value in args[1], which is what key() and value() index
// without a size check.
StaticType StaticType::dict(StaticType key, StaticType value) {
  StaticType t = of(StaticTypeKind::Dict);
  t.args.reserve(2);
  t.args.push_back(std::move(key));
  t.args.push_back(std::move(value));
  return t;
}

// Sets has_elements even for an empty vector, so a tuple of no elements prints "tuple[]" and
// compares unequal to any_tuple(), which prints "tuple".
StaticType StaticType::tuple(std::vector<StaticType> elements) {
  return StaticType{StaticTypeKind::Tuple, true, {}, std::move(elements)};
}

StaticType StaticType::enum_type(std::string enum_name) {
  return StaticType{StaticTypeKind::Enum, false, std::move(enum_name), {}};
}

StaticType StaticType::union_instance(std::string union_name, std::vector<StaticType> type_args) {
  return StaticType{StaticTypeKind::UnionInstance, false, std::move(union_name), std::move(type_args)};
}

StaticType StaticType::struct_type(std::string struct_name) {
  return StaticType{StaticTypeKind::Struct, false, std::move(struct_name), {}};
}

// Members are kept exactly as given: nothing is flattened, sorted or deduplicated here. Since
// equality compares args in order, the same members in another order make a different type.
StaticType StaticType::union_of(std::vector<StaticType> members) {
  return StaticType{StaticTypeKind::Union, false, {}, std::move(members)};
}

// The result goes last in args, so args holds at least one entry even without parameters.
// callable_params() and callable_result() depend on that when they split the list again.
StaticType StaticType::callable(std::vector<StaticType> params, StaticType result) {
  params.push_back(std::move(result));
  return StaticType{StaticTypeKind::Callable, false, {}, std::move(params)};
}

namespace {

// Recurses with append_static_type_text for nested types. The separator goes before each type but
// the first, and an empty span appends nothing.
void append_joined_types(std::string& out, std::span<const StaticType> types, std::string_view sep) {
  bool first = true;
  for (const StaticType& t : types) {
    if (!first) out += sep;
    first = false;
    append_static_type_text(out, t);
  }
}

}  // namespace

// Appends to the caller's string, so nested types need no temporary strings. List, Set, Dict and
// Callable read their args unchecked, so such a type must carry the args its constructor gives it.
void append_static_type_text(std::string& out, const StaticType& type) {
  switch (type.kind) {
    case StaticTypeKind::Int: out += "int"; return;
    case StaticTypeKind::Float: out += "float"; return;
    case StaticTypeKind::Str: out += "str"; return;
    case StaticTypeKind::Bool: out += "bool"; return;
    case StaticTypeKind::NoneType: out += "None"; return;
    case StaticTypeKind::List:
    case StaticTypeKind::Set:
      out += type.kind == StaticTypeKind::List ? "list" : "set";
      // A list with an Unknown element prints as plain "list", not "list[?]".
      if (type.element().is_known()) {
        out += '[';
        append_static_type_text(out, type.element());
        out += ']';
      }
      return;
    case StaticTypeKind::Dict:
      out += "dict";
      // One known side is enough to print both: a Str key with an Unknown value gives "dict[str,
      // ?]", while two Unknown sides give "dict".
      if (type.key().is_known() || type.value().is_known()) {
        out += '[';
        append_static_type_text(out, type.key());
        out += ", ";
        append_static_type_text(out, type.value());
        out += ']';
      }
      return;
    case StaticTypeKind::Tuple:
      out += "tuple";
      if (type.has_elements) {
        out += '[';
        append_joined_types(out, type.args, ", ");
        out += ']';
      }
      return;
    case StaticTypeKind::Enum:
    case StaticTypeKind::Struct: out += type.name; return;
    case StaticTypeKind::UnionInstance:
      out += type.name;
      if (!type.args.empty()) {
        out += '[';
        append_joined_types(out, type.args, ", ");
        out += ']';
      }
      return;
    case StaticTypeKind::Union: append_joined_types(out, type.args, " | "); return;
    case StaticTypeKind::Callable:
      out += '(';
      // With no parameters this appends nothing, leaving "() -> int" for an Int result.
      append_joined_types(out, type.callable_params(), ", ");
      out += ") -> ";
      append_static_type_text(out, type.callable_result());
      return;
    case StaticTypeKind::Unknown: out += '?'; return;
    case StaticTypeKind::Never: out += '!'; return;
  }
}

std::string static_type_text(const StaticType& type) {
  std::string out;
  append_static_type_text(out, type);
  return out;
}

}  // namespace velmor::semantic
