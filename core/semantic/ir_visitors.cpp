// The non-template collection helpers of the IR visitors.
#include "core/semantic/ir_visitors.h"

#include <fmt/format.h>

#include "core/semantic/annotation_types.h"
#include "core/semantic/messages.h"
#include "core/semantic/type_inference.h"
#include "core/semantic/type_relations.h"

namespace velmor::semantic {

// Builds lists from runs of nodes, texts or types, walking the input in order and sharing no state
// between the helpers. Where a caller may match results to inputs by index, a missing value is
// stored as a placeholder instead of being skipped. The node pointers returned here borrow the
// caller's storage and dangle once those nodes are destroyed or reallocated.
std::vector<const ir::IR*> collect_node_refs(std::span<const ir::IR> nodes) {
  std::vector<const ir::IR*> out;
  out.reserve(nodes.size());
  for (const ir::IR& node : nodes) out.push_back(&node);
  return out;
}

std::vector<std::string> collect_string_elements(std::span<const ir::IR> nodes) {
  std::vector<std::string> out;
  for (const ir::IR& node : nodes) {
    // Skipped nodes leave no gap, so an index into the result is not an index into `nodes`.
    if (node.is(ir::IRKind::String)) out.push_back(node.text());
  }
  return out;
}

std::vector<std::optional<ir::IR>> case_bodies(std::span<const ir::IR> cases) {
  std::vector<std::optional<ir::IR>> out;
  out.reserve(cases.size());
  for (const ir::IR& c : cases) {
    // The size test guards the read of element 2; a shorter case still adds an empty entry, so
    // out[i] belongs to cases[i].
    if (c.is(ir::IRKind::Tuple) && c.list().size() > 2) {
      out.emplace_back(ir::clone_ir(c.list()[2]));
    } else {
      out.emplace_back(std::nullopt);
    }
  }
  return out;
}

std::vector<StaticType> read_annotation_list(const SemanticAnalyzer& analyzer, std::span<const std::string_view> texts) {
  std::vector<StaticType> out;
  out.reserve(texts.size());
  for (std::string_view text : texts) out.push_back(read_annotation(analyzer, text));
  return out;
}

std::vector<StaticType> element_types(std::span<const ir::IR> elements, const SemanticAnalyzer& analyzer) {
  std::vector<StaticType> out;
  out.reserve(elements.size());
  for (const ir::IR& element : elements) {
    out.push_back(infer_type(analyzer, element).value_or(StaticType::of(StaticTypeKind::Unknown)));
  }
  return out;
}

std::vector<StaticType> join_type_lists(std::span<const StaticType> a, std::span<const StaticType> b,
                                        std::size_t begin, std::size_t end) {
  std::vector<StaticType> out;
  // The subtraction is unsigned: begin 3 and end 2 would wrap to a huge size and make reserve
  // throw, while the loop simply runs zero times.
  out.reserve(end > begin ? end - begin : 0);
  for (std::size_t i = begin; i < end; ++i) out.push_back(join_types(a[i], b[i]));
  return out;
}

std::vector<std::pair<StaticType, std::string>> label_arguments(std::span<const StaticType> types,
                                                                std::size_t start) {
  std::vector<std::pair<StaticType, std::string>> out;
  out.reserve(types.size());
  std::size_t position = start;
  for (const StaticType& t : types) {
    // Incremented before use, so start 0 labels the first type "#1" and start 2 labels it "#3".
    out.emplace_back(t, fmt::format(msg::kPositionalLabel, ++position));
  }
  return out;
}

}  // namespace velmor::semantic
