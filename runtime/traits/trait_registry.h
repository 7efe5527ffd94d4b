// TraitRegistry: the traits one VM knows (or one Python-created registry holds), by name, in
// the order they were first registered, with their definitions: parents, fields, methods,
// static methods and abstract members. Registering a name again replaces its definition in
// place. Composition of a struct's traits is in trait_composition.h.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/vm/name_hash.h"
#include "runtime/code/code_object.h"
#include "runtime/structs/abstract_member.h"
#include "runtime/value/variant_method_registry.h"

namespace velmor::traits {

// A trait field's default owns its reference (struct words excepted, as for constants).
using OwnedValue = vm::OwnedConstant<vm::ValueConstantTraits>;

struct TraitField {
  std::string name;
  OwnedValue default_value{};
  bool has_default = false;
};

struct TraitDef {
  std::string name;
  std::vector<std::string> extends{};  // parents, in declaration order
  std::vector<TraitField> fields{};
  vm::MethodTable methods{};
  vm::MethodTable static_methods{};
  structs::AbstractMemberSet abstract_members{};
};

class TraitRegistry {
 public:
  using Map = tsl::ordered_map<std::string, TraitDef, NameHash, std::equal_to<>>;

  // Inserts, or replaces the definition of an existing name where it stands. The replaced
  // definition is dropped after the map is updated.
  void register_trait(std::string name, TraitDef def);
  const TraitDef* find(std::string_view name) const;
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  // Whether `ancestor` is reachable from `descendant` through extends links (the descendant
  // itself does not count). Unregistered names lead nowhere.
  bool trait_is_ancestor(std::string_view ancestor, std::string_view descendant) const;

  std::size_t size() const { return traits_.size(); }
  bool empty() const { return traits_.empty(); }
  // Hands every entry to the caller, leaving the registry empty.
  Map take_all() { return std::exchange(traits_, Map()); }
  const Map& entries() const { return traits_; }

 private:
  Map traits_;
};

}  // namespace velmor::traits
