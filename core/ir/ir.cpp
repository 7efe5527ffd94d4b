// Ownership operations of the IR node: moving, destruction, deep copy and structural identity.
// A tree built by code (or by a Python caller) can be deeper than any stack, so none of them
// recurses once per tree level without a bound: each walks the tree with an explicit work list of
// its own, and destruction goes down a fixed number of levels on the stack before its list.
#include "core/ir/ir.h"
#include "core/ir/ir_children.h"

#include <bit>
#include <new>

namespace velmor::ir {
namespace ir_node_detail {

constexpr std::size_t index_of(IRKind k) { return static_cast<std::size_t>(k); }

// The node a program is mostly made of: kept to one 64-byte heap block with its allocation header.
static_assert(sizeof(OpNode) <= 7 * sizeof(void*));

KwargsTable& empty_kwargs_table() noexcept {
  static KwargsTable empty;
  return empty;
}

bool is_list_kind(IRKind k) {
  switch (k) {
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      return true;
    default:
      return false;
  }
}

bool is_text_kind(IRKind k) {
  switch (k) {
    case IRKind::String:
    case IRKind::BigInt:
    case IRKind::Decimal:
    case IRKind::Imaginary:
    case IRKind::Identifier:
    case IRKind::PatternVar:
      return true;
    default:
      return false;
  }
}

bool has_children(const IR& node) {
  switch (node.kind()) {
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      return !node.list().empty();
    case IRKind::Dict:
      return !node.template get<IRKind::Dict>().empty();
    case IRKind::Op: {
      const auto& op = *node.template get<IRKind::Op>();
      return !op.args.empty() || !op.kwargs.empty();
    }
    // A call always has its callee, a pattern literal its value, a slice its three bounds and a
    // broadcast its operator; every other kind is a leaf.
    case IRKind::Call:
    case IRKind::PatternLiteral:
    case IRKind::Slice:
    case IRKind::Broadcast:
      return true;
    default:
      return false;
  }
}

// Builds the top of dst as a copy of src with None placeholders for the children, and queues one
// (source child, placeholder) pair per child. Placeholders are queued only once their container
// has its final size, so the queued addresses stay valid.
void clone_shell(const IR& src, IR& dst, std::vector<std::pair<const IR*, IR*>>& work) {
  auto& out = dst.storage();
  switch (src.kind()) {
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple: {
      const NodeList& from = src.list();
      NodeList items(from.size());
      switch (src.kind()) {
        case IRKind::List: out.emplace<index_of(IRKind::List)>(std::move(items)); break;
        case IRKind::Program: out.emplace<index_of(IRKind::Program)>(std::move(items)); break;
        case IRKind::Tuple: out.emplace<index_of(IRKind::Tuple)>(std::move(items)); break;
        case IRKind::Set: out.emplace<index_of(IRKind::Set)>(std::move(items)); break;
        case IRKind::PatternOr: out.emplace<index_of(IRKind::PatternOr)>(std::move(items)); break;
        default: out.emplace<index_of(IRKind::PatternTuple)>(std::move(items)); break;
      }
      NodeList& to = dst.list();
      for (std::size_t i = 0; i < from.size(); ++i) work.emplace_back(&from[i], &to[i]);
      return;
    }
    case IRKind::Dict: {
      const auto& from = src.get<IRKind::Dict>();
      auto& to = out.emplace<index_of(IRKind::Dict)>(from.size());
      for (std::size_t i = 0; i < from.size(); ++i) {
        work.emplace_back(&from[i].key, &to[i].key);
        work.emplace_back(&from[i].value, &to[i].value);
      }
      return;
    }
    case IRKind::Op: {
      const OpNode& from = src.op();
      auto copy = std::make_unique<OpNode>();
      copy->opcode = from.opcode;
      copy->args.resize(from.args.size());
      copy->kwargs.reserve(from.kwargs.size());
      for (const auto& [name, value] : from.kwargs) copy->kwargs.emplace(name, IR());
      copy->tail = from.tail;
      copy->start_byte = from.start_byte;
      copy->end_byte = from.end_byte;
      for (std::size_t i = 0; i < from.args.size(); ++i) work.emplace_back(&from.args[i], &copy->args[i]);
      auto to_kw = copy->kwargs.begin();
      for (auto it = from.kwargs.begin(); it != from.kwargs.end(); ++it, ++to_kw) {
        work.emplace_back(&it.value(), &to_kw.value());
      }
      out.emplace<index_of(IRKind::Op)>(std::move(copy));
      return;
    }
    case IRKind::Call: {
      const CallNode& from = src.call();
      auto copy = std::make_unique<CallNode>();
      copy->args.resize(from.args.size());
      copy->kwargs.reserve(from.kwargs.size());
      for (const auto& [name, value] : from.kwargs) copy->kwargs.emplace(name, IR());
      copy->start_byte = from.start_byte;
      copy->end_byte = from.end_byte;
      copy->tail = from.tail;
      work.emplace_back(&from.func, &copy->func);
      for (std::size_t i = 0; i < from.args.size(); ++i) work.emplace_back(&from.args[i], &copy->args[i]);
      auto to_kw = copy->kwargs.begin();
      for (auto it = from.kwargs.begin(); it != from.kwargs.end(); ++it, ++to_kw) {
        work.emplace_back(&it.value(), &to_kw.value());
      }
      out.emplace<index_of(IRKind::Call)>(std::move(copy));
      return;
    }
    case IRKind::PatternLiteral: {
      auto& inner = *out.emplace<index_of(IRKind::PatternLiteral)>(std::make_unique<IR>());
      work.emplace_back(&src.pattern_literal(), &inner);
      return;
    }
    case IRKind::PatternStruct:
      out.emplace<index_of(IRKind::PatternStruct)>(std::make_unique<PatternStructNode>(src.pattern_struct()));
      return;
    case IRKind::PatternEnum:
      out.emplace<index_of(IRKind::PatternEnum)>(std::make_unique<PatternEnumNode>(src.pattern_enum()));
      return;
    case IRKind::Slice: {
      const SliceNode& from = src.slice();
      auto& to = *out.emplace<index_of(IRKind::Slice)>(std::make_unique<SliceNode>());
      work.emplace_back(&from.start, &to.start);
      work.emplace_back(&from.stop, &to.stop);
      work.emplace_back(&from.step, &to.step);
      return;
    }
    case IRKind::Broadcast: {
      const BroadcastNode& from = src.broadcast();
      auto& to = *out.emplace<index_of(IRKind::Broadcast)>(std::make_unique<BroadcastNode>());
      to.broadcast_type = from.broadcast_type;
      if (from.target) work.emplace_back(&*from.target, &to.target.emplace());
      work.emplace_back(&from.operator_, &to.operator_);
      if (from.operand) work.emplace_back(&*from.operand, &to.operand.emplace());
      return;
    }
    case IRKind::Int: out.emplace<index_of(IRKind::Int)>(src.int_value()); return;
    case IRKind::Float: out.emplace<index_of(IRKind::Float)>(src.float_value()); return;
    case IRKind::String: out.emplace<index_of(IRKind::String)>(src.text()); return;
    case IRKind::Bytes: out.emplace<index_of(IRKind::Bytes)>(src.bytes()); return;
    case IRKind::Bool: out.emplace<index_of(IRKind::Bool)>(src.bool_value()); return;
    case IRKind::None: out.emplace<index_of(IRKind::None)>(); return;
    case IRKind::BigInt: out.emplace<index_of(IRKind::BigInt)>(src.text()); return;
    case IRKind::Decimal: out.emplace<index_of(IRKind::Decimal)>(src.text()); return;
    case IRKind::Imaginary: out.emplace<index_of(IRKind::Imaginary)>(src.text()); return;
    case IRKind::Identifier: out.emplace<index_of(IRKind::Identifier)>(src.text()); return;
    case IRKind::Ref: out.emplace<index_of(IRKind::Ref)>(src.ref()); return;
    case IRKind::PatternVar: out.emplace<index_of(IRKind::PatternVar)>(src.text()); return;
    case IRKind::PatternWildcard: out.emplace<index_of(IRKind::PatternWildcard)>(); return;
  }
}

// Compares the tops of two nodes and queues their child pairs; false on the first difference.
bool same_shell(const IR& a, const IR& b, std::vector<std::pair<const IR*, const IR*>>& work) {
  if (a.kind() != b.kind()) return false;
  auto same_kwargs = [&](const KwargsMap& x, const KwargsMap& y) {
    if (x.size() != y.size()) return false;
    auto iy = y.begin();
    for (auto ix = x.begin(); ix != x.end(); ++ix, ++iy) {
      if (ix.key() != iy.key()) return false;
      work.emplace_back(&ix.value(), &iy.value());
    }
    return true;
  };
  auto same_list = [&](const NodeList& x, const NodeList& y) {
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) work.emplace_back(&x[i], &y[i]);
    return true;
  };
  switch (a.kind()) {
    case IRKind::Int: return a.int_value() == b.int_value();
    case IRKind::Float:
      return std::bit_cast<std::uint64_t>(a.float_value()) == std::bit_cast<std::uint64_t>(b.float_value());
    case IRKind::Bytes: return a.bytes() == b.bytes();
    case IRKind::Bool: return a.bool_value() == b.bool_value();
    case IRKind::None:
    case IRKind::PatternWildcard:
      return true;
    case IRKind::String:
    case IRKind::BigInt:
    case IRKind::Decimal:
    case IRKind::Imaginary:
    case IRKind::Identifier:
    case IRKind::PatternVar:
      return a.text() == b.text();
    case IRKind::Ref:
      return a.ref().name == b.ref().name && a.ref().start == b.ref().start && a.ref().end == b.ref().end;
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Set:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
      return same_list(a.list(), b.list());
    case IRKind::Dict: {
      const auto& x = a.dict();
      const auto& y = b.dict();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        work.emplace_back(&x[i].key, &y[i].key);
        work.emplace_back(&x[i].value, &y[i].value);
      }
      return true;
    }
    case IRKind::Op: {
      const OpNode& x = a.op();
      const OpNode& y = b.op();
      return x.opcode == y.opcode && x.tail == y.tail && x.start_byte == y.start_byte &&
             x.end_byte == y.end_byte && same_list(x.args, y.args) && same_kwargs(x.kwargs, y.kwargs);
    }
    case IRKind::Call: {
      const CallNode& x = a.call();
      const CallNode& y = b.call();
      if (x.tail != y.tail || x.start_byte != y.start_byte || x.end_byte != y.end_byte) return false;
      work.emplace_back(&x.func, &y.func);
      return same_list(x.args, y.args) && same_kwargs(x.kwargs, y.kwargs);
    }
    case IRKind::PatternLiteral:
      work.emplace_back(&a.pattern_literal(), &b.pattern_literal());
      return true;
    case IRKind::PatternStruct: {
      const auto& x = a.pattern_struct();
      const auto& y = b.pattern_struct();
      return x.name == y.name && x.variant == y.variant && x.fields == y.fields;
    }
    case IRKind::PatternEnum:
      return a.pattern_enum().enum_name == b.pattern_enum().enum_name &&
             a.pattern_enum().variant_name == b.pattern_enum().variant_name;
    case IRKind::Slice:
      work.emplace_back(&a.slice().start, &b.slice().start);
      work.emplace_back(&a.slice().stop, &b.slice().stop);
      work.emplace_back(&a.slice().step, &b.slice().step);
      return true;
    case IRKind::Broadcast: {
      const auto& x = a.broadcast();
      const auto& y = b.broadcast();
      if (x.broadcast_type != y.broadcast_type || x.target.has_value() != y.target.has_value() ||
          x.operand.has_value() != y.operand.has_value()) {
        return false;
      }
      if (x.target) work.emplace_back(&*x.target, &*y.target);
      work.emplace_back(&x.operator_, &y.operator_);
      if (x.operand) work.emplace_back(&*x.operand, &*y.operand);
      return true;
    }
  }
  return false;
}

}  // namespace ir_node_detail

namespace ir_node_detail {

// Dismantles a tree in place, without allocating, for when the work list of ~IR cannot grow.
// The tree is rotated so that the node being released keeps a chain of ancestors-to-be through
// its last child slot: a child that bears children is lifted above the current node, the
// current node goes into the lifted child's last slot, and that slot's old occupant takes the
// lifted child's place. Every node joins the last-slot chain once and leaves it only when it is
// dropped, so the work is linear in the tree apart from the scan of a non-list node's slots.
void release_without_allocation(IR& root) noexcept {
  IR cur(std::move(root));
  for (;;) {
    IR* left = nullptr;
    IR* right = nullptr;
    if (is_list_kind(cur.kind())) {
      // Trailing childless items are dropped at once (one level deep); the last item that
      // bears children is moved down past childless ones, so only the last two slots count.
      NodeList& items = cur.list();
      while (!items.empty() && !has_children(items.back())) items.pop_back();
      while (items.size() >= 2 && !has_children(items[items.size() - 2])) {
        items[items.size() - 2] = std::move(items.back());
        items.pop_back();
      }
      if (!items.empty()) right = &items.back();
      if (items.size() >= 2) left = &items[items.size() - 2];
    } else {
      if (cur.is(IRKind::Dict)) {
        auto& entries = cur.get<IRKind::Dict>();
        while (!entries.empty() && !has_children(entries.back().key) && !has_children(entries.back().value)) {
          entries.pop_back();
        }
      }
      for_each_child(cur, [&](IR& slot) {
        if (right != nullptr && has_children(*right)) left = right;
        right = &slot;
      });
    }
    if (left != nullptr) {
      IR lifted(std::move(*left));
      IR* lifted_last = nullptr;
      if (is_list_kind(lifted.kind())) {
        lifted_last = &lifted.list().back();
      } else {
        for_each_child(lifted, [&](IR& slot) { lifted_last = &slot; });
      }
      *left = std::move(*lifted_last);
      *lifted_last = std::move(cur);
      cur = std::move(lifted);
      continue;
    }
    if (right != nullptr && has_children(*right)) {
      // Every other child is childless: the node goes (one level deep) and its last child
      // takes its place.
      IR next(std::move(*right));
      cur = std::move(next);
      continue;
    }
    return;  // cur bears no grandchildren: its own destructor drops it one level deep
  }
}

}  // namespace ir_node_detail

namespace {

// How many levels a release goes down on the native stack before it hands the rest of the tree
// to its work list: programs are seldom deeper, and a level costs the stack one small frame.
constexpr unsigned kDirectReleaseDepth = 48;

}  // namespace

void IR::drop_payload() noexcept {
  storage_.~Storage();
  ::new (static_cast<void*>(&storage_)) Storage(std::in_place_index<ir_node_detail::index_of(IRKind::None)>);
}

void IR::release_children(unsigned depth, NodeList& pending) noexcept {
  for_each_child(*this, [&](IR& child) {
    if (!ir_node_detail::may_nest(child.kind())) return;
    if (depth < kDirectReleaseDepth) {
      child.release_children(depth + 1, pending);
      child.drop_payload();
      return;
    }
    try {
      pending.push_back(std::move(child));
    } catch (const std::bad_alloc&) {
      ir_node_detail::release_without_allocation(child);
    }
  });
}

void IR::release_deep() noexcept {
  // A tree is released from the leaves up, each node's children emptied in place before its own
  // payload goes (so no destructor meets a grandchild): on the native stack down to
  // kDirectReleaseDepth levels, and below that through a work list, made only for trees that
  // deep. A child the work list has no room for is dismantled in place, without allocating.
  NodeList pending;
  release_children(0, pending);
  while (!pending.empty()) {
    IR node = std::move(pending.back());
    pending.pop_back();
    node.release_children(0, pending);
    node.drop_payload();
  }
}

const std::string& IR::text() const {
  switch (kind()) {
    case IRKind::BigInt: return get<IRKind::BigInt>();
    case IRKind::Decimal: return get<IRKind::Decimal>();
    case IRKind::Imaginary: return get<IRKind::Imaginary>();
    case IRKind::Identifier: return get<IRKind::Identifier>();
    case IRKind::PatternVar: return get<IRKind::PatternVar>();
    default: return get<IRKind::String>();
  }
}

NodeList& IR::list() {
  switch (kind()) {
    case IRKind::Program: return get<IRKind::Program>();
    case IRKind::Tuple: return get<IRKind::Tuple>();
    case IRKind::Set: return get<IRKind::Set>();
    case IRKind::PatternOr: return get<IRKind::PatternOr>();
    case IRKind::PatternTuple: return get<IRKind::PatternTuple>();
    default: return get<IRKind::List>();
  }
}

const NodeList& IR::list() const { return const_cast<IR*>(this)->list(); }

bool operator==(const IR& a, const IR& b) {
  std::vector<std::pair<const IR*, const IR*>> work;
  work.emplace_back(&a, &b);
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    if (!ir_node_detail::same_shell(*x, *y, work)) return false;
  }
  return true;
}

void set_kwarg(KwargsMap& kwargs, std::string name, IR value) {
  kwargs.insert_or_assign(std::move(name), std::move(value));
}

IR clone_ir(const IR& node) {
  IR root;
  std::vector<std::pair<const IR*, IR*>> work;
  work.emplace_back(&node, &root);
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    ir_node_detail::clone_shell(*src, *dst, work);
  }
  return root;
}

NodeList clone_ir_slice(std::span<const IR> nodes) {
  NodeList out;
  out.reserve(nodes.size());
  for (const IR& n : nodes) out.push_back(clone_ir(n));
  return out;
}

}  // namespace velmor::ir
