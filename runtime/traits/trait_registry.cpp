#include "runtime/traits/trait_registry.h"

#include <unordered_set>

namespace velmor::traits {

void TraitRegistry::register_trait(std::string name, TraitDef def) {
  auto it = traits_.find(name);
  if (it == traits_.end()) {
    traits_.emplace(std::move(name), std::move(def));
    return;
  }
  // The old definition leaves with `def` at the end of this call, once the map holds the
  // new one: dropping its functions may run Python code that reads this registry.
  std::swap(it.value(), def);
}

const TraitDef* TraitRegistry::find(std::string_view name) const {
  auto it = traits_.find(name);
  return it == traits_.end() ? nullptr : &it->second;
}

bool TraitRegistry::trait_is_ancestor(std::string_view ancestor, std::string_view descendant) const {
  std::vector<std::string_view> work{descendant};
  std::unordered_set<std::string_view> visited;
  while (!work.empty()) {
    std::string_view name = work.back();
    work.pop_back();
    const TraitDef* def = find(name);
    if (!def) continue;
    for (const std::string& parent : def->extends) {
      if (parent == ancestor) return true;
      if (visited.insert(parent).second) work.push_back(parent);
    }
  }
  return false;
}

}  // namespace velmor::traits
