/*
 * Turns the bases of a struct into name sequences and merges them into one order that starts with
 * the struct itself. Each sequence comes from the registry or from the exception ancestry, and the
 * merge keeps taking the first head that no sequence still holds further back. Consuming only
 * moves an index, and failures travel back as the error side of the result.
 */
#include "runtime/structs/struct_mro.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/exception_kind.h"
#include "runtime/structs/struct_messages.h"
#include "runtime/structs/struct_registry.h"

namespace velmor::structs {
namespace c3 {

// One sequence of the merge; consumed from the front.
struct Sequence {
  std::vector<std::string> items;
  std::size_t head = 0;

  bool empty() const { return head >= items.size(); }
  const std::string& front() const { return items[head]; }
  // Looks behind the head only; the min keeps the start iterator inside the vector once the
  // sequence is used up.
  bool tail_contains(const std::string& name) const {
    return std::find(items.begin() + static_cast<std::ptrdiff_t>(std::min(head + 1, items.size())), items.end(),
                     name) != items.end();
  }
};

tl::expected<std::vector<std::string>, std::string> linearisation_of(const std::string& base,
                                                                    const StructRegistry& registry) {
  // The registry is asked first, so a struct type hides a builtin exception of the same name.
  if (std::optional<std::vector<std::string>> known = registry.struct_type_mro(base)) return std::move(*known);
  core::ExceptionKind kind = core::exception_kind_from_name(base);
  if (kind != core::ExceptionKind::Other) return core::exception_ancestry(kind);
  return tl::unexpected(fmt::format(msg::kUnknownBaseStruct, base));
}

}  // namespace c3

tl::expected<std::vector<std::string>, std::string> compute_c3_mro(std::string_view name,
                                                                  std::span<const std::string> bases,
                                                                  const StructRegistry& registry) {
  std::vector<c3::Sequence> sequences;
  sequences.reserve(bases.size() + 1);
  for (const std::string& base : bases) {
    auto linear = c3::linearisation_of(base, registry);
    if (!linear) return tl::unexpected(std::move(linear.error()));
    sequences.push_back({std::move(*linear)});
  }
  sequences.push_back({std::vector<std::string>(bases.begin(), bases.end())});

  std::vector<std::string> result{std::string(name)};
  for (;;) {
    const std::string* picked = nullptr;
    bool any_left = false;
    for (const c3::Sequence& candidate : sequences) {
      if (candidate.empty()) continue;
      any_left = true;
      const std::string& head = candidate.front();
      // With orders [A, O] and [B, O] and bases [A, B], A goes first; O then waits behind B,
      // giving A, B, O.
      bool blocked = std::any_of(sequences.begin(), sequences.end(),
                                 [&](const c3::Sequence& s) { return !s.empty() && s.tail_contains(head); });
      if (!blocked) {
        picked = &head;
        break;
      }
    }
    if (!any_left) return result;
    // Names remain but each head is blocked: bases [O, A] with A's order [A, O] end here.
    if (!picked) return tl::unexpected(fmt::format(msg::kInconsistentMro, name));
    std::string next = *picked;
    for (c3::Sequence& s : sequences)
      if (!s.empty() && s.front() == next) ++s.head;
    result.push_back(std::move(next));
  }
}

}  // namespace velmor::structs
