// The static type model of the semantic checks: a compile-time description of what a name or
// expression may hold, read from annotation texts and inferred from literals and definitions.
// It never reaches the runtime. This file owns the shape of the type and its text form (the
// form the check messages print); reading annotations and the type relations live with the
// checks.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace velmor::semantic {

// Declared in this order; the order is part of the model (diagnostics sort by name, not kind).
enum class StaticTypeKind : std::uint8_t {
  Int,
  Float,
  Str,
  Bool,
  NoneType,
  List,           // args: [element]
  Set,            // args: [element]
  Dict,           // args: [key, value]
  Tuple,          // args: the elements when has_elements, else "any tuple"
  Enum,           // name
  UnionInstance,  // name, args: the type arguments
  Struct,         // name
  Union,          // args: the members
  Callable,       // args: the parameters, then the return type last
  Unknown,
  Never,
};

// One flat record for every kind rather than a variant of boxes: types are small, copied often
// (snapshots of the check tables), and compared structurally. Only the fields the kind names
// above are meaningful; the constructors keep the others empty so defaulted equality works.
struct StaticType {
  StaticTypeKind kind = StaticTypeKind::Unknown;
  bool has_elements = false;
  std::string name;
  std::vector<StaticType> args;

  static StaticType of(StaticTypeKind k) { return StaticType{k, false, {}, {}}; }
  static StaticType list(StaticType element);
  static StaticType set(StaticType element);
  static StaticType dict(StaticType key, StaticType value);
  static StaticType any_tuple() { return of(StaticTypeKind::Tuple); }
  static StaticType tuple(std::vector<StaticType> elements);
  static StaticType enum_type(std::string enum_name);
  static StaticType union_instance(std::string union_name, std::vector<StaticType> type_args);
  static StaticType struct_type(std::string struct_name);
  static StaticType union_of(std::vector<StaticType> members);
  static StaticType callable(std::vector<StaticType> params, StaticType result);

  bool is(StaticTypeKind k) const { return kind == k; }
  // Known: neither Unknown nor Never.
  bool is_known() const { return kind != StaticTypeKind::Unknown && kind != StaticTypeKind::Never; }

  const StaticType& element() const { return args[0]; }  // List, Set
  const StaticType& key() const { return args[0]; }      // Dict
  const StaticType& value() const { return args[1]; }    // Dict
  std::span<const StaticType> callable_params() const {
    return std::span<const StaticType>(args).first(args.size() - 1);
  }
  const StaticType& callable_result() const { return args.back(); }

  friend bool operator==(const StaticType&, const StaticType&) = default;
};

// "int", "list[str]", "dict[str, int]", "tuple[int, str]", "int | str", "(int) -> bool", "?",
// "!" and so on.
std::string static_type_text(const StaticType& type);
void append_static_type_text(std::string& out, const StaticType& type);

}  // namespace velmor::semantic
