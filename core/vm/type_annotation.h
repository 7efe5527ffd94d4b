// The parsed form of a type annotation text and everything done with it: parsing (never fails;
// what it does not accept is Unknown, meaning "no check"), printing, equality and the exact
// hash byte stream. Struct shape signatures and the worker wire format depend on the variant
// numbers and the byte stream, so neither may change.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmor::vm {

enum class AnnotationKind : uint8_t {
  Unknown = 0,
  Builtin = 1,
  Named = 2,
  Union = 3,
  Composite = 4,
  Generic = 5,
  Callable = 6,
  // A union variant's field typed by one of the union's type parameters (`number` is its
  // position); only in the checks of union-variant types.
  TypeParam = 7,
};

// Builtin table: index → name.
enum class BuiltinType : uint8_t { Int = 0, Float, Str, Bool, None, List, Dict, Set, Tuple };
inline constexpr std::string_view kBuiltinTypeNames[] = {"int", "float", "str", "bool", "None",
                                                         "list", "dict", "set", "tuple"};

// One annotation. `number` is the builtin or container kind (Builtin, Composite) or the arity
// (Callable); `name` belongs to Named and Generic; `args` holds the members of a Union and the
// arguments of a Composite or Generic. Equality looks only at the fields of the variant.
struct TypeAnnotation {
  AnnotationKind kind = AnnotationKind::Unknown;
  uint32_t number = 0;
  std::string name;
  std::vector<TypeAnnotation> args;

  static TypeAnnotation unknown() { return {}; }
  static TypeAnnotation builtin(uint8_t kind) { return {AnnotationKind::Builtin, kind, {}, {}}; }
  static TypeAnnotation named(std::string n) { return {AnnotationKind::Named, 0, std::move(n), {}}; }
  static TypeAnnotation union_of(std::vector<TypeAnnotation> members) {
    return {AnnotationKind::Union, 0, {}, std::move(members)};
  }
  static TypeAnnotation composite(uint8_t kind, std::vector<TypeAnnotation> a) {
    return {AnnotationKind::Composite, kind, {}, std::move(a)};
  }
  static TypeAnnotation generic(std::string n, std::vector<TypeAnnotation> a) {
    return {AnnotationKind::Generic, 0, std::move(n), std::move(a)};
  }
  static TypeAnnotation callable(uint32_t arity) { return {AnnotationKind::Callable, arity, {}, {}}; }
  static TypeAnnotation type_param(uint32_t position) { return {AnnotationKind::TypeParam, position, {}, {}}; }

  friend bool operator==(const TypeAnnotation& a, const TypeAnnotation& b);
};

TypeAnnotation parse_type_annotation(std::string_view text);
TypeAnnotation parse_annotation_part(std::string_view part);

std::vector<std::string_view> split_union_annotation(std::string_view text);
std::vector<std::string_view> split_top_level_commas(std::string_view text);
std::optional<std::pair<std::vector<std::string_view>, std::string_view>> split_callable_annotation(
    std::string_view text);
std::optional<std::string_view> generic_base_name(std::string_view text);
std::vector<std::string_view> generic_type_args(std::string_view text);
std::vector<TypeAnnotation> parse_type_args(std::span<const std::string_view> texts);
std::optional<uint8_t> builtin_type_kind(std::string_view text);
bool is_annotation_identifier(std::string_view text);

std::string format_type_annotation(const TypeAnnotation& a);
std::string format_union_members(std::span<const TypeAnnotation> members);

inline bool type_annotation_eq(const TypeAnnotation& a, const TypeAnnotation& b) { return a == b; }
inline TypeAnnotation clone_type_annotation(const TypeAnnotation& a) { return a; }
inline std::vector<TypeAnnotation> clone_type_annotation_vec(const std::vector<TypeAnnotation>& v) {
  return v;
}

// Feeds the annotation's byte stream into a hasher that offers write(const uint8_t*, size_t).
template <class Hasher>
void hash_type_annotation(const TypeAnnotation& a, Hasher& h);

// Trimming of Unicode white space at both ends (shared with the other annotation readers).
std::string_view trim_unicode(std::string_view s);

// ---- implementation of the template ----

namespace annotation_detail {
template <class Hasher>
void write_u64(Hasher& h, uint64_t v) {
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.write(b, 8);
}
template <class Hasher>
void write_u32(Hasher& h, uint32_t v) {
  uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  h.write(b, 4);
}
template <class Hasher>
void write_terminated(Hasher& h, const std::string& s) {
  static constexpr uint8_t kEnd = 0xFF;
  h.write(reinterpret_cast<const uint8_t*>(s.data()), s.size());
  h.write(&kEnd, 1);
}
}  // namespace annotation_detail

template <class Hasher>
void hash_type_annotation(const TypeAnnotation& a, Hasher& h) {
  using namespace annotation_detail;
  write_u64(h, static_cast<uint64_t>(a.kind));
  switch (a.kind) {
    case AnnotationKind::Unknown:
      break;
    case AnnotationKind::Builtin: {
      uint8_t k = static_cast<uint8_t>(a.number);
      h.write(&k, 1);
      break;
    }
    case AnnotationKind::Named:
      write_terminated(h, a.name);
      break;
    case AnnotationKind::Union:
      write_u64(h, a.args.size());
      for (const auto& m : a.args) hash_type_annotation(m, h);
      break;
    case AnnotationKind::Composite: {
      uint8_t k = static_cast<uint8_t>(a.number);
      h.write(&k, 1);
      write_u64(h, a.args.size());
      for (const auto& m : a.args) hash_type_annotation(m, h);
      break;
    }
    case AnnotationKind::Generic:
      write_terminated(h, a.name);
      write_u64(h, a.args.size());
      for (const auto& m : a.args) hash_type_annotation(m, h);
      break;
    case AnnotationKind::Callable:
    case AnnotationKind::TypeParam:
      write_u32(h, a.number);
      break;
  }
}

}  // namespace velmor::vm
