// StructType: one declared struct as a registry keeps it (fields with their checks and
// defaults, method tables, traits, bases, method resolution order, abstract members), and
// what is computed from the record alone: the shape signature that names the type across
// registries and processes, structural equality, the attribute names and the message for a
// missing attribute.
//
// A record is never changed once registered; redefining a struct replaces the whole record.
// That is why the shape signature and the list of field names may be kept with it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/vm/type_annotation.h"
#include "runtime/structs/abstract_member.h"
#include "runtime/value/value.h"
#include "runtime/value/variant_method_registry.h"

namespace velmor::structs {

struct StructField {
  std::string name;
  vm::TypeAnnotation check{};          // Unknown: unannotated
  vm::Value default_value = vm::kNil;  // meaningful only with has_default
  bool has_default = false;
};

struct StructType {
  std::string name;
  // Derived from `fields` when the type is registered: the names proxies copy.
  std::vector<std::string> field_names{};
  // compute_shape_signature of the record, filled when the type is registered. A record that
  // arrives with a non-zero digest (copied whole from elsewhere) keeps it.
  uint64_t shape_signature = 0;
  // Trait fields, inherited fields and own fields, in that order. While the type is in a
  // registry each default owns one reference, struct instances included.
  std::vector<StructField> fields{};
  vm::MethodTable methods{};
  vm::MethodTable static_methods{};
  std::vector<std::string> traits{};  // as declared
  std::vector<std::string> mro{};     // own name first
  std::vector<std::string> bases{};   // as declared
  AbstractMemberSet abstract_members{};
  uint32_t id = 0;
};

// SipHash-1-3 with the zero key over: the name; the fields (name, default flag, check); the
// method and static-method names and the abstract members, each as a sorted list of
// per-name digests, so that their order does not count; traits, mro and bases in order.
// Defaults, method bodies and the id do not enter.
uint64_t compute_shape_signature(const StructType& type);

// Same name, same fields (name, default flag, check), same method and static-method names,
// same traits, mro and bases lists and the same abstract members. Defaults and the callables
// themselves are not compared.
bool struct_types_equal(const StructType& a, const StructType& b);

// Field names in field order, then instance-method names, then static-method names.
std::vector<std::string_view> struct_attribute_names(const StructType& type);

// "'{type}' has no attribute '{name}'", with a did-you-mean hint when one of the type's
// attribute names is close enough.
std::string no_attribute_error(const StructType& type, std::string_view name);

}  // namespace velmor::structs
