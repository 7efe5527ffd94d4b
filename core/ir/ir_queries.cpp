#include "core/ir/ir_queries.h"

namespace velmor::ir {

bool is_catch_all_pattern(const IR& node) {
  // Nested alternatives are walked with a work list: a pattern is data from the program and may
  // nest deeply.
  std::vector<const IR*> pending{&node};
  while (!pending.empty()) {
    const IR* n = pending.back();
    pending.pop_back();
    switch (n->kind()) {
      case IRKind::PatternVar:
      case IRKind::PatternWildcard:
        return true;
      case IRKind::PatternOr: {
        const NodeList& alternatives = n->list();
        for (auto it = alternatives.rbegin(); it != alternatives.rend(); ++it) pending.push_back(&*it);
        break;
      }
      default:
        break;
    }
  }
  return false;
}

std::vector<std::string_view> collect_ir_name_texts(std::span<const IR> nodes) {
  std::vector<std::string_view> names;
  for (const IR& n : nodes) {
    switch (n.kind()) {
      case IRKind::String:
      case IRKind::Identifier:
        names.push_back(n.text());
        break;
      case IRKind::Ref:
        names.push_back(n.ref().name);
        break;
      default:
        break;
    }
  }
  return names;
}

}  // namespace velmor::ir
