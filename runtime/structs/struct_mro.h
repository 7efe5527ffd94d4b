// The method resolution order of a struct: C3 linearisation of its bases, where a base is a
// struct type of the registry (its own order is used) or a builtin exception class (its
// ancestry up to "Exception"). Declaration order of the bases decides between unrelated
// ancestors; an order that C3 cannot satisfy is refused, never guessed.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velmor::structs {

class StructRegistry;

// [name, ...ancestors], or "Unknown base struct '{}'" / "Cannot create a consistent MRO for
// '{}': C3 linearization failed".
tl::expected<std::vector<std::string>, std::string> compute_c3_mro(std::string_view name,
                                                                  std::span<const std::string> bases,
                                                                  const StructRegistry& registry);

}  // namespace velmor::structs
