// The closure walk keeps its own stack: trait hierarchies come from user code and may be
// arbitrarily deep.
#include "runtime/traits/trait_composition.h"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "runtime/traits/trait_messages.h"

namespace velmor::traits {
namespace composition {

// One trait on the path being walked. next_parent is the index of the extends entry to enter next,
// so the walk resumes there once a parent is finished. def points into the registry, which must
// not change during the walk.
struct Frame {
  std::string_view name;  // the registry's key
  const TraitDef* def;
  std::size_t next_parent = 0;
};

// Starts visiting `name`: false when it is already done, an error when it is missing or on
// the current path.
tl::expected<bool, std::string> enter(const TraitRegistry& registry, std::string_view name, NameSet& visiting,
                                      const NameSet& done, std::vector<Frame>& stack) {
  // The done test comes first so that a parent shared by two traits is skipped, not taken for a
  // cycle. If A extends B and B extends A, entering A, then B, then A again finds A in visiting
  // and reports the cycle on 'A'.
  if (done.count(name)) return false;
  if (visiting.count(name)) return tl::unexpected(fmt::format(msg::kTraitCycle, name));
  auto it = registry.entries().find(name);
  if (it == registry.entries().end()) return tl::unexpected(fmt::format(msg::kTraitNotFound, name));
  // The sets and the frame view the registry's key, not the caller's string, which may not live as
  // long.
  visiting.insert(it->first);
  stack.push_back(Frame{it->first, &it->second});
  return true;
}

using Origins = std::unordered_map<std::string_view, std::string_view>;

// Folds one trait's methods (instance or static) into `into`.
tl::expected<void, std::string> fold_methods(const TraitRegistry& registry, std::string_view trait,
                                             const vm::MethodTable& methods, bool is_static, vm::MethodTable& into,
                                             Origins& origins, structs::AbstractMemberSet& abstract,
                                             std::span<const std::string> struct_methods) {
  for (const auto& [name, function] : methods) {
    auto origin = origins.find(name);
    if (origin != origins.end() && origin->second != trait) {
      bool struct_resolves = std::find(struct_methods.begin(), struct_methods.end(), name) != struct_methods.end();
      // With B and C both extending A and all three defining m, B replaces A's m silently. At C
      // the recorded origin is B, which is no ancestor of C, so the composition fails unless
      // struct_methods lists m.
      if (!struct_resolves && !registry.trait_is_ancestor(origin->second, trait))
        return tl::unexpected(is_static ? fmt::format(msg::kStaticMethodConflict, name, origin->second, trait)
                                        : fmt::format(msg::kMethodConflict, name, origin->second, trait));
    }
    // A concrete method settles an abstract member gathered earlier, but only one of the same
    // kind, since is_static is part of the key.
    abstract.erase(structs::AbstractMember{name, is_static});
    origins.insert_or_assign(name, trait);
    into.insert_or_assign(name, function.clone());
  }
  return {};
}

}  // namespace composition

// On failure visiting, done and order keep what was gathered so far, so the caller must discard
// them.
tl::expected<void, std::string> collect_trait_members(const TraitRegistry& registry, std::string_view name,
                                                      NameSet& visiting, NameSet& done,
                                                      std::vector<std::string>& order) {
  std::vector<composition::Frame> stack;
  auto entered = composition::enter(registry, name, visiting, done, stack);
  if (!entered) return tl::unexpected(std::move(entered.error()));
  while (!stack.empty()) {
    composition::Frame& top = stack.back();
    // The index moves on before enter is called, because its push_back may reallocate the stack
    // and leave top dangling. parent refers to the registry's string and stays valid.
    if (top.next_parent < top.def->extends.size()) {
      const std::string& parent = top.def->extends[top.next_parent++];
      auto pushed = composition::enter(registry, parent, visiting, done, stack);
      if (!pushed) return tl::unexpected(std::move(pushed.error()));
      continue;
    }
    // All parents are finished here, so the trait is appended after them: C extending A and B
    // gives A, B, C.
    visiting.erase(top.name);
    done.insert(top.name);
    order.emplace_back(top.name);
    stack.pop_back();
  }
  return {};
}

tl::expected<TraitComposition, std::string> compose_traits(const TraitRegistry& registry,
                                                           std::span<const std::string> trait_names,
                                                           std::span<const std::string> struct_methods) {
  TraitComposition out;
  NameSet visiting;
  NameSet done;
  for (const std::string& name : trait_names) {
    if (!registry.contains(name)) return tl::unexpected(fmt::format(msg::kTraitNotFound, name));
    auto collected = collect_trait_members(registry, name, visiting, done, out.order);
    if (!collected) return tl::unexpected(std::move(collected.error()));
  }

  // Separate maps let an instance method and a static method share a name without conflict.
  composition::Origins method_origins;
  composition::Origins static_origins;
  for (const std::string& trait : out.order) {
    // find cannot return null here, since enter accepts only names the registry holds.
    const TraitDef& def = *registry.find(trait);
    // Origins keep views of the registry's own key, which outlives the composition.
    std::string_view key = registry.entries().find(trait)->first;

    // A later trait's field replaces the earlier one where it stands: x from a parent keeps its
    // position but takes the child's definition. Fields are not checked for conflicts.
    for (const TraitField& f : def.fields) {
      auto same = std::find_if(out.fields.begin(), out.fields.end(), [&](const TraitField& g) { return g.name == f.name; });
      if (same != out.fields.end()) *same = f;
      else out.fields.push_back(f);
    }
    auto methods = composition::fold_methods(registry, key, def.methods, false, out.methods, method_origins,
                                             out.abstract_members, struct_methods);
    if (!methods) return tl::unexpected(std::move(methods.error()));
    auto statics = composition::fold_methods(registry, key, def.static_methods, true, out.static_methods,
                                             static_origins, out.abstract_members, struct_methods);
    if (!statics) return tl::unexpected(std::move(statics.error()));

    // Runs after this trait's own methods are folded, so redeclaring an inherited concrete method
    // as abstract does not make it abstract again.
    for (const structs::AbstractMember& m : def.abstract_members) {
      const vm::MethodTable& concrete = m.is_static ? out.static_methods : out.methods;
      if (concrete.find(m.name) == concrete.end()) out.abstract_members.insert(m);
    }
  }
  return out;
}

}  // namespace velmor::traits
