// Composing the traits a struct declares into one set of members: every trait of the closure
// once, each after its parents, then their fields, methods, static methods and abstract
// members folded in that order. A child trait overrides its parent's method silently; two
// traits unrelated by extends that supply the same method conflict unless the struct defines
// that method itself.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <tl/expected.hpp>

#include "runtime/traits/trait_registry.h"

namespace velmor::traits {

struct TraitComposition {
  std::vector<std::string> order;  // composition order
  std::vector<TraitField> fields;  // one per distinct name
  vm::MethodTable methods;
  vm::MethodTable static_methods;
  structs::AbstractMemberSet abstract_members;
};

using NameSet = std::unordered_set<std::string_view>;

// Appends the closure of `name` (parents first, depth first in declaration order) to `order`,
// skipping names already done. Fails with "Trait '{}' not found" or "Cycle detected in trait
// hierarchy involving '{}'".
tl::expected<void, std::string> collect_trait_members(const TraitRegistry& registry, std::string_view name,
                                                      NameSet& visiting, NameSet& done,
                                                      std::vector<std::string>& order);

// The members of `trait_names` for a struct that defines the instance methods
// `struct_methods`. Needs the interpreter lock (it takes references to the functions).
tl::expected<TraitComposition, std::string> compose_traits(const TraitRegistry& registry,
                                                           std::span<const std::string> trait_names,
                                                           std::span<const std::string> struct_methods);

}  // namespace velmor::traits
