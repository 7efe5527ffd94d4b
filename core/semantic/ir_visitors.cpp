// The non-template collection helpers of the IR visitors.
#include "core/semantic/ir_visitors.h"

#include <fmt/format.h>

#include "core/semantic/messages.h"

namespace velmor::semantic {

std::vector<const ir::IR*> collect_node_refs(std::span<const ir::IR> nodes) {
  std::vector<const ir::IR*> out;
  out.reserve(nodes.size());
  for (const ir::IR& node : nodes) out.push_back(&node);
  return out;
}

std::vector<std::string> collect_string_elements(std::span<const ir::IR> nodes) {
  std::vector<std::string> out;
  for (const ir::IR& node : nodes) {
    if (node.is(ir::IRKind::String)) out.push_back(node.text());
  }
  return out;
}

std::vector<std::optional<ir::IR>> case_bodies(std::span<const ir::IR> cases) {
  std::vector<std::optional<ir::IR>> out;
  out.reserve(cases.size());
  for (const ir::IR& c : cases) {
    if (c.is(ir::IRKind::Tuple) && c.list().size() > 2) {
      out.emplace_back(ir::clone_ir(c.list()[2]));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::vector<std::pair<StaticType, std::string>> label_arguments(std::span<const StaticType> types,
                                                                std::size_t start) {
  std::vector<std::pair<StaticType, std::string>> out;
  out.reserve(types.size());
  std::size_t position = start;
  for (const StaticType& t : types) {
    out.emplace_back(t, fmt::format(msg::kPositionalLabel, ++position));
  }
  return out;
}

}  // namespace velmor::semantic
