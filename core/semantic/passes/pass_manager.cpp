// The pass manager's fixed-point loop and the structural equality it tests with.
#define XXH_INLINE_ALL
#include "core/semantic/passes/pass.h"

#include <xxhash.h>

#include <bit>
#include <cstdint>
#include <vector>

#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;

namespace {

bool node_lists_equal(const ir::NodeList& a, const ir::NodeList& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (!ir_structurally_equal(a[i], b[i])) return false;
  }
  return true;
}

// Same keys with equal values, order ignored.
bool kwargs_equal(const ir::KwargsMap& a, const ir::KwargsMap& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    auto it = b.find(key);
    if (it == b.end() || !ir_structurally_equal(value, it->second)) return false;
  }
  return true;
}

bool optional_nodes_equal(const std::optional<IR>& a, const std::optional<IR>& b) {
  if (a.has_value() != b.has_value()) return false;
  return !a || ir_structurally_equal(*a, *b);
}

}  // namespace

bool ir_structurally_equal(const IR& a, const IR& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case IRKind::Int: return a.int_value() == b.int_value();
    case IRKind::Float: return a.float_value() == b.float_value();
    case IRKind::Bool: return a.bool_value() == b.bool_value();
    case IRKind::Bytes: return a.bytes() == b.bytes();
    case IRKind::None:
    case IRKind::PatternWildcard: return true;
    case IRKind::String:
    case IRKind::BigInt:
    case IRKind::Decimal:
    case IRKind::Imaginary:
    case IRKind::Identifier:
    case IRKind::PatternVar: return a.text() == b.text();
    case IRKind::Ref: return a.ref().name == b.ref().name && a.ref().start == b.ref().start && a.ref().end == b.ref().end;
    case IRKind::Op: {
      const ir::OpNode& x = a.op();
      const ir::OpNode& y = b.op();
      return x.opcode == y.opcode && x.tail == y.tail && x.start_byte == y.start_byte && x.end_byte == y.end_byte &&
             node_lists_equal(x.args, y.args) && kwargs_equal(x.kwargs, y.kwargs);
    }
    case IRKind::Call: {
      const ir::CallNode& x = a.call();
      const ir::CallNode& y = b.call();
      return x.tail == y.tail && x.start_byte == y.start_byte && x.end_byte == y.end_byte &&
             ir_structurally_equal(x.func, y.func) && node_lists_equal(x.args, y.args) && kwargs_equal(x.kwargs, y.kwargs);
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple: return node_lists_equal(a.list(), b.list());
    case IRKind::Dict: {
      const ir::DictEntries& x = a.dict();
      const ir::DictEntries& y = b.dict();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!ir_structurally_equal(x[i].key, y[i].key) || !ir_structurally_equal(x[i].value, y[i].value)) return false;
      }
      return true;
    }
    case IRKind::PatternLiteral: return ir_structurally_equal(a.pattern_literal(), b.pattern_literal());
    case IRKind::PatternStruct: {
      const ir::PatternStructNode& x = a.pattern_struct();
      const ir::PatternStructNode& y = b.pattern_struct();
      return x.name == y.name && x.variant == y.variant && x.fields == y.fields;
    }
    case IRKind::PatternEnum:
      return a.pattern_enum().enum_name == b.pattern_enum().enum_name &&
             a.pattern_enum().variant_name == b.pattern_enum().variant_name;
    case IRKind::Slice:
      return ir_structurally_equal(a.slice().start, b.slice().start) &&
             ir_structurally_equal(a.slice().stop, b.slice().stop) && ir_structurally_equal(a.slice().step, b.slice().step);
    case IRKind::Broadcast: {
      const ir::BroadcastNode& x = a.broadcast();
      const ir::BroadcastNode& y = b.broadcast();
      return x.broadcast_type == y.broadcast_type && optional_nodes_equal(x.target, y.target) &&
             ir_structurally_equal(x.operator_, y.operator_) && optional_nodes_equal(x.operand, y.operand);
    }
  }
  return false;
}

namespace {

std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h *= 0xff51afd7ed558ccdULL;
  return h ^ (h >> 33);
}

std::uint64_t text_hash(std::string_view text) { return XXH3_64bits(text.data(), text.size()); }

// A fingerprint of a whole tree that agrees with ir_structurally_equal: equal trees give equal
// fingerprints (kwargs are folded in without their order, and 0.0 and -0.0 alike). Walks with a
// work list, so a tree of any depth costs no stack; a kwarg value is fingerprinted on its own and
// summed into its Op or Call.
std::uint64_t fingerprint(const IR& root) {
  struct Item {
    const IR* node;
    std::uint64_t* out;  // where the node's hash is folded in; null for the root
  };
  std::uint64_t result = 0;
  std::vector<Item> work;
  work.push_back({&root, &result});
  auto fold = [](std::uint64_t* into, std::uint64_t v) { *into = mix(*into, v); };
  while (!work.empty()) {
    const Item item = work.back();
    work.pop_back();
    const IR& node = *item.node;
    std::uint64_t h = static_cast<std::uint64_t>(node.kind()) + 1;
    auto push_list = [&](const ir::NodeList& items) {
      h = mix(h, items.size());
      for (const IR& child : items) work.push_back({&child, item.out});
    };
    switch (node.kind()) {
      case IRKind::Int: h = mix(h, static_cast<std::uint64_t>(node.int_value())); break;
      case IRKind::Float: {
        const double v = node.float_value();
        h = mix(h, v == 0.0 ? 0 : std::bit_cast<std::uint64_t>(v));
        break;
      }
      case IRKind::Bool: h = mix(h, node.bool_value()); break;
      case IRKind::Bytes: {
        const ir::ByteSeq& b = node.bytes();
        h = mix(h, XXH3_64bits(b.data(), b.size()));
        break;
      }
      case IRKind::None:
      case IRKind::PatternWildcard: break;
      case IRKind::String:
      case IRKind::BigInt:
      case IRKind::Decimal:
      case IRKind::Imaginary:
      case IRKind::Identifier:
      case IRKind::PatternVar: h = mix(h, text_hash(node.text())); break;
      case IRKind::Ref:
        h = mix(mix(mix(h, text_hash(node.ref().name)), static_cast<std::uint64_t>(node.ref().start)),
                static_cast<std::uint64_t>(node.ref().end));
        break;
      case IRKind::Op: {
        const ir::OpNode& op = node.op();
        h = mix(mix(mix(mix(h, static_cast<std::uint64_t>(op.opcode)), op.tail), op.start_byte), op.end_byte);
        std::uint64_t kwargs = op.kwargs.size();
        for (const auto& [key, value] : op.kwargs) kwargs += mix(text_hash(key), fingerprint(value));
        h = mix(h, kwargs);
        push_list(op.args);
        break;
      }
      case IRKind::Call: {
        const ir::CallNode& call = node.call();
        h = mix(mix(mix(h, call.tail), call.start_byte), call.end_byte);
        std::uint64_t kwargs = call.kwargs.size();
        for (const auto& [key, value] : call.kwargs) kwargs += mix(text_hash(key), fingerprint(value));
        h = mix(h, kwargs);
        work.push_back({&call.func, item.out});
        push_list(call.args);
        break;
      }
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple: push_list(node.list()); break;
      case IRKind::Dict:
        h = mix(h, node.dict().size());
        for (const ir::DictEntry& e : node.dict()) {
          work.push_back({&e.key, item.out});
          work.push_back({&e.value, item.out});
        }
        break;
      case IRKind::PatternLiteral: work.push_back({&node.pattern_literal(), item.out}); break;
      case IRKind::PatternStruct: {
        const ir::PatternStructNode& p = node.pattern_struct();
        h = mix(mix(h, text_hash(p.name)), p.variant ? text_hash(*p.variant) + 1 : 0);
        for (const std::string& field : p.fields) h = mix(h, text_hash(field));
        break;
      }
      case IRKind::PatternEnum:
        h = mix(mix(h, text_hash(node.pattern_enum().enum_name)), text_hash(node.pattern_enum().variant_name));
        break;
      case IRKind::Slice:
        work.push_back({&node.slice().start, item.out});
        work.push_back({&node.slice().stop, item.out});
        work.push_back({&node.slice().step, item.out});
        break;
      case IRKind::Broadcast: {
        const ir::BroadcastNode& b = node.broadcast();
        h = mix(mix(mix(h, static_cast<std::uint64_t>(b.broadcast_type)), b.target.has_value()), b.operand.has_value());
        if (b.target) work.push_back({&*b.target, item.out});
        work.push_back({&b.operator_, item.out});
        if (b.operand) work.push_back({&*b.operand, item.out});
        break;
      }
    }
    fold(item.out, h);
  }
  return result;
}

}  // namespace

// The loop stops once a round of passes leaves the tree as it was. Whether it did is told by a
// fingerprint of the tree before and after the round, not by a copy of it: a copy held the whole
// program twice during the analysis and cost an allocation per node per round.
IR PassManager::run(IR tree) const {
  std::uint64_t before = fingerprint(tree);
  for (std::uint32_t iteration = 0; iteration < max_iterations; ++iteration) {
    for (const auto& pass : passes) tree = pass->run(std::move(tree));
    const std::uint64_t after = fingerprint(tree);
    if (after == before) break;
    before = after;
  }
  return tree;
}

PassManager new_default_pass_manager() {
  PassManager manager;
  manager.passes.push_back(std::make_unique<BluntCodePass>());
  manager.passes.push_back(std::make_unique<ConstantFoldingPass>());
  manager.passes.push_back(std::make_unique<StrengthReductionPass>());
  manager.passes.push_back(std::make_unique<BlockFlatteningPass>());
  manager.passes.push_back(std::make_unique<DeadCodeEliminationPass>());
  manager.max_iterations = 10;
  return manager;
}

}  // namespace velmor::semantic
