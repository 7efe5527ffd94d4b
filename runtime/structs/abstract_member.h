// AbstractMember: a member that a struct or trait declares without a body, named together with
// whether it is static (an instance method and a static method of one name are two members).
// Trait composition builds the set and the struct type keeps what no body satisfied.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

namespace velmor::structs {

struct AbstractMember {
  std::string name;
  bool is_static = false;

  friend bool operator==(const AbstractMember&, const AbstractMember&) = default;
};

struct AbstractMemberHash {
  std::size_t operator()(const AbstractMember& m) const {
    return std::hash<std::string_view>{}(m.name) ^ static_cast<std::size_t>(m.is_static);
  }
};

using AbstractMemberSet = std::unordered_set<AbstractMember, AbstractMemberHash>;

}  // namespace velmor::structs
