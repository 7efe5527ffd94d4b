// The IR node: a tagged union of 27 variants that the transforms build from the syntax tree and
// that the semantic passes, the compilers, the JIT's inliner and the linter read. A node owns its
// whole payload, children included: the IR is a strict tree, never a graph.
//
// The variant index is a stored format (the binary encoding writes it), so the alternatives of
// IR::Storage are listed exactly in IRKind order, and a node's kind is its variant index. Large
// records are boxed to keep a node at 56 bytes.
//
// Trees may be arbitrarily deep when built by code, so cloning and comparing a node never recurse
// once per level, and destroying one recurses only down a fixed number of levels: deeper trees
// are taken apart with an explicit work list.
// A node is move-only; copies are explicit (clone_ir). A moved-from node is None.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/ir/ir_opcode.h"
#include "core/ir/node_pool.h"

namespace velmor::ir {

class IR;
struct OpNode;
struct CallNode;
struct DictEntry;
struct PatternStructNode;
struct PatternEnumNode;
struct SliceNode;
struct BroadcastNode;

// Ref(name, start, end): positions are signed and -1 means "no position".
struct RefNode {
  RefNode() = default;
  RefNode(std::string n, std::int64_t s, std::int64_t e) : name(std::move(n)), start(s), end(e) {}
  // The name made from its text where the record lives: a Ref built in place (see IR's
  // in-place constructor) then holds a name that never moved.
  RefNode(std::string_view n, std::int64_t s, std::int64_t e) : name(n), start(s), end(e) {}

  std::string name;
  std::int64_t start = -1;
  std::int64_t end = -1;
};

using NodeList = std::vector<IR, node_pool::Allocator<IR>>;
using ByteSeq = std::vector<std::uint8_t>;
using DictEntries = std::vector<DictEntry>;

class IR {
 public:
  // One alternative per variant, in stored order (see IRKind).
  using Storage = std::variant<std::int64_t,                        // Int
                               double,                              // Float
                               std::string,                         // String
                               ByteSeq,                             // Bytes
                               bool,                                // Bool
                               std::monostate,                      // None
                               std::string,                         // BigInt
                               std::string,                         // Decimal
                               std::string,                         // Imaginary
                               std::unique_ptr<OpNode>,             // Op
                               std::string,                         // Identifier
                               RefNode,                             // Ref
                               NodeList,                            // List
                               NodeList,                            // Program
                               NodeList,                            // Tuple
                               DictEntries,                         // Dict
                               NodeList,                            // Set
                               std::unique_ptr<CallNode>,           // Call
                               std::unique_ptr<IR>,                 // PatternLiteral
                               std::string,                         // PatternVar
                               std::monostate,                      // PatternWildcard
                               NodeList,                            // PatternOr
                               NodeList,                            // PatternTuple
                               std::unique_ptr<PatternStructNode>,  // PatternStruct
                               std::unique_ptr<PatternEnumNode>,    // PatternEnum
                               std::unique_ptr<SliceNode>,          // Slice
                               std::unique_ptr<BroadcastNode>>;     // Broadcast

  template <IRKind K>
  using Payload = std::variant_alternative_t<static_cast<std::size_t>(K), Storage>;

  // A default node is None. Defined below the payload records: building the variant needs
  // every alternative complete.
  IR() noexcept;
  IR(IR&& other) noexcept;
  IR& operator=(IR&& other) noexcept;
  IR(const IR&) = delete;
  IR& operator=(const IR&) = delete;
  ~IR();

  template <IRKind K, class... Args>
  static IR make(Args&&... args) {
    return IR(std::in_place_index<static_cast<std::size_t>(K)>, std::forward<Args>(args)...);
  }

  // A node of the kind at index I, its payload made from `args` where the node itself is made:
  // inside a result (tl::expected's in-place constructor), the payload is built there, where a
  // node from make<K> would be moved in.
  template <std::size_t I, class... Args>
  explicit IR(std::in_place_index_t<I> index, Args&&... args) : storage_(index, std::forward<Args>(args)...) {}

  IRKind kind() const noexcept { return static_cast<IRKind>(storage_.index()); }
  bool is(IRKind k) const noexcept { return kind() == k; }

  // Raw payload access by kind; the kind must match.
  template <IRKind K>
  Payload<K>& get() {
    return std::get<static_cast<std::size_t>(K)>(storage_);
  }
  template <IRKind K>
  const Payload<K>& get() const {
    return std::get<static_cast<std::size_t>(K)>(storage_);
  }

  // Convenience views; each requires the matching kind.
  std::int64_t int_value() const { return get<IRKind::Int>(); }
  double float_value() const { return get<IRKind::Float>(); }
  bool bool_value() const { return get<IRKind::Bool>(); }
  const ByteSeq& bytes() const { return get<IRKind::Bytes>(); }
  // The text of String, BigInt, Decimal, Imaginary, Identifier and PatternVar.
  const std::string& text() const;
  const RefNode& ref() const { return get<IRKind::Ref>(); }
  // The element list of List, Program, Tuple, Set, PatternOr and PatternTuple.
  NodeList& list();
  const NodeList& list() const;
  const DictEntries& dict() const { return get<IRKind::Dict>(); }
  OpNode& op() { return *get<IRKind::Op>(); }
  const OpNode& op() const { return *get<IRKind::Op>(); }
  CallNode& call() { return *get<IRKind::Call>(); }
  const CallNode& call() const { return *get<IRKind::Call>(); }
  const IR& pattern_literal() const { return *get<IRKind::PatternLiteral>(); }
  const PatternStructNode& pattern_struct() const { return *get<IRKind::PatternStruct>(); }
  const PatternEnumNode& pattern_enum() const { return *get<IRKind::PatternEnum>(); }
  const SliceNode& slice() const { return *get<IRKind::Slice>(); }
  const BroadcastNode& broadcast() const { return *get<IRKind::Broadcast>(); }

  Storage& storage() noexcept { return storage_; }
  const Storage& storage() const noexcept { return storage_; }

  // Structural identity: same shapes and payloads, kwargs in the same order, floats compared
  // bit for bit (so a NaN equals the same NaN and 0.0 differs from -0.0).
  friend bool operator==(const IR& a, const IR& b);

 private:
  // Moves the payload of `from` into this node, which must hold no live payload, and leaves
  // `from` None (see relocate_from in the definitions below).
  void relocate_from(IR& from) noexcept;
  // Drops a payload whose children bear children of their own (see ~IR in ir.cpp).
  void release_deep() noexcept;
  // Releases every child that can bear children, leaving it None; `depth` levels are already on
  // the native stack, and a child past the direct levels goes to `pending` instead.
  void release_children(unsigned depth, NodeList& pending) noexcept;
  // Ends the payload's lifetime and leaves the node None, with no look at its children: they
  // must be leaves or None already.
  void drop_payload() noexcept;

  // Moves and destruction are on every road through the IR, so they are made by hand, one case
  // per kind, rather than through the variant's own dispatch: the variant lives in a union, is
  // built in place by relocate_from and is destroyed only when its payload owns something.
  union {
    Storage storage_;
  };
};

// Insertion-ordered keyword table. Entries live in one vector (no per-entry allocation); the
// hash index makes a duplicate key found in decoded or read input cost O(1) instead of a scan.
using KwargsTable = tsl::ordered_map<std::string, IR, std::hash<std::string>, std::equal_to<std::string>,
                                     std::allocator<std::pair<std::string, IR>>,
                                     std::vector<std::pair<std::string, IR>>>;

namespace ir_node_detail {
// The table every empty KwargsMap iterates over; it is never written.
KwargsTable& empty_kwargs_table() noexcept;
}  // namespace ir_node_detail

// The keyword arguments of an Op or a Call. Nearly every node has none, so the table is boxed
// and made on the first insertion: an empty map is one null pointer. Reads go through the
// table's own iterators; an empty map's begin and end are both the value-initialised iterator
// (a null position), so every walk that loops over a node's keywords costs one test when there
// are none, not a call for a shared empty table.
class KwargsMap {
 public:
  using value_type = KwargsTable::value_type;
  using size_type = KwargsTable::size_type;
  using iterator = KwargsTable::iterator;
  using const_iterator = KwargsTable::const_iterator;
  using reverse_iterator = KwargsTable::reverse_iterator;
  using const_reverse_iterator = KwargsTable::const_reverse_iterator;

  KwargsMap() noexcept = default;
  KwargsMap(KwargsMap&&) noexcept = default;
  KwargsMap& operator=(KwargsMap&&) noexcept = default;
  ~KwargsMap() = default;

  bool empty() const noexcept { return !table_ || table_->empty(); }
  size_type size() const noexcept { return table_ ? table_->size() : 0; }

  iterator begin() noexcept { return table_ ? table_->begin() : iterator(); }
  iterator end() noexcept { return table_ ? table_->end() : iterator(); }
  const_iterator begin() const noexcept { return table_ ? std::as_const(*table_).begin() : const_iterator(); }
  const_iterator end() const noexcept { return table_ ? std::as_const(*table_).end() : const_iterator(); }
  reverse_iterator rbegin() noexcept { return reverse_iterator(end()); }
  reverse_iterator rend() noexcept { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const noexcept { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const noexcept { return const_reverse_iterator(begin()); }

  iterator find(const std::string& key) { return table_ ? table_->find(key) : end(); }
  const_iterator find(const std::string& key) const { return table_ ? std::as_const(*table_).find(key) : end(); }
  bool contains(const std::string& key) const { return table_ && table_->contains(key); }
  IR& at(const std::string& key) { return view().at(key); }
  const IR& at(const std::string& key) const { return view().at(key); }

  IR& operator[](const std::string& key) { return table()[key]; }
  IR& operator[](std::string&& key) { return table()[std::move(key)]; }
  template <class... Args>
  std::pair<iterator, bool> emplace(Args&&... args) {
    return table().emplace(std::forward<Args>(args)...);
  }
  template <class V>
  std::pair<iterator, bool> insert_or_assign(std::string key, V&& value) {
    return table().insert_or_assign(std::move(key), std::forward<V>(value));
  }
  void reserve(size_type count) {
    if (count != 0) table().reserve(count);
  }
  void clear() noexcept { table_.reset(); }

 private:
  KwargsTable& view() const noexcept { return table_ ? *table_ : ir_node_detail::empty_kwargs_table(); }
  KwargsTable& table() {
    if (!table_) table_ = std::make_unique<KwargsTable>();
    return *table_;
  }

  std::unique_ptr<KwargsTable> table_;
};

// The binary and the JSON array forms write `tail` after the keyword arguments and before the
// byte offsets (in CallNode after the offsets); the fields here are ordered to pack the node.
struct OpNode {
  VELMOR_IR_POOLED_ALLOCATION
  IROpCode opcode = IROpCode::Nop;
  bool tail = false;
  NodeList args;
  KwargsMap kwargs;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
};

struct CallNode {
  VELMOR_IR_POOLED_ALLOCATION
  IR func;
  NodeList args;
  KwargsMap kwargs;
  std::uint64_t start_byte = 0;
  std::uint64_t end_byte = 0;
  bool tail = false;
};

struct DictEntry {
  IR key;
  IR value;
};

struct PatternStructNode {
  VELMOR_IR_POOLED_ALLOCATION
  std::string name;
  std::optional<std::string> variant;
  std::vector<std::string> fields;
};

struct PatternEnumNode {
  VELMOR_IR_POOLED_ALLOCATION
  std::string enum_name;
  std::string variant_name;
};

// Every part is present; an omitted bound is a None node.
struct SliceNode {
  VELMOR_IR_POOLED_ALLOCATION
  IR start;
  IR stop;
  IR step;
};

struct BroadcastNode {
  VELMOR_IR_POOLED_ALLOCATION
  std::optional<IR> target;
  IR operator_;  // the field `operator`; the name is a C++ keyword
  std::optional<IR> operand;
  BroadcastType broadcast_type = BroadcastType::Binary;
};

inline IR::IR() noexcept : storage_(std::in_place_index<static_cast<std::size_t>(IRKind::None)>) {}

namespace ir_node_detail {
// Whether a node of this kind can hold children (which may hold children of their own).
constexpr bool may_nest(IRKind k) noexcept {
  switch (k) {
    case IRKind::Op:
    case IRKind::Call:
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
    case IRKind::Dict:
    case IRKind::Set:
    case IRKind::PatternLiteral:
    case IRKind::PatternOr:
    case IRKind::PatternTuple:
    case IRKind::Slice:
    case IRKind::Broadcast:
      return true;
    default:
      return false;
  }
}
// Whether a payload of this kind owns nothing (its destructor does nothing).
constexpr bool owns_nothing(IRKind k) noexcept {
  switch (k) {
    case IRKind::Int:
    case IRKind::Float:
    case IRKind::Bool:
    case IRKind::None:
    case IRKind::PatternWildcard:
      return true;
    default:
      return false;
  }
}
}  // namespace ir_node_detail

// One case per kind: the payload is move-constructed straight into place, and `from` becomes
// None by a new variant built over the moved-from payload. Every moved-from payload (a null
// pointer, an empty vector or string, a scalar) owns nothing, so ending its lifetime that way
// instead of through its destructor leaks nothing.
inline void IR::relocate_from(IR& from) noexcept {
  using Kind = IRKind;
  constexpr std::size_t kNone = static_cast<std::size_t>(Kind::None);
#define VELMOR_IR_RELOCATE(K)                                                                           \
  case Kind::K: {                                                                                       \
    constexpr std::size_t i = static_cast<std::size_t>(Kind::K);                                        \
    ::new (static_cast<void*>(&storage_)) Storage(std::in_place_index<i>, std::move(*std::get_if<i>(&from.storage_))); \
    break;                                                                                              \
  }
  switch (from.kind()) {
    VELMOR_IR_RELOCATE(Int)
    VELMOR_IR_RELOCATE(Float)
    VELMOR_IR_RELOCATE(String)
    VELMOR_IR_RELOCATE(Bytes)
    VELMOR_IR_RELOCATE(Bool)
    VELMOR_IR_RELOCATE(BigInt)
    VELMOR_IR_RELOCATE(Decimal)
    VELMOR_IR_RELOCATE(Imaginary)
    VELMOR_IR_RELOCATE(Op)
    VELMOR_IR_RELOCATE(Identifier)
    VELMOR_IR_RELOCATE(Ref)
    VELMOR_IR_RELOCATE(List)
    VELMOR_IR_RELOCATE(Program)
    VELMOR_IR_RELOCATE(Tuple)
    VELMOR_IR_RELOCATE(Dict)
    VELMOR_IR_RELOCATE(Set)
    VELMOR_IR_RELOCATE(Call)
    VELMOR_IR_RELOCATE(PatternLiteral)
    VELMOR_IR_RELOCATE(PatternVar)
    VELMOR_IR_RELOCATE(PatternWildcard)
    VELMOR_IR_RELOCATE(PatternOr)
    VELMOR_IR_RELOCATE(PatternTuple)
    VELMOR_IR_RELOCATE(PatternStruct)
    VELMOR_IR_RELOCATE(PatternEnum)
    VELMOR_IR_RELOCATE(Slice)
    VELMOR_IR_RELOCATE(Broadcast)
    case Kind::None:
      ::new (static_cast<void*>(&storage_)) Storage(std::in_place_index<kNone>);
      return;
  }
#undef VELMOR_IR_RELOCATE
  ::new (static_cast<void*>(&from.storage_)) Storage(std::in_place_index<kNone>);
}

inline IR::IR(IR&& other) noexcept { relocate_from(other); }

inline IR& IR::operator=(IR&& other) noexcept {
  if (this != &other) {
    // The old tree is taken out first so that it is dropped by ~IR (iteratively), not by the
    // variant's own recursive destruction; this node is None then and owns nothing.
    IR old(std::move(*this));
    relocate_from(other);
  }
  return *this;
}

inline IR::~IR() {
  const IRKind k = kind();
  if (ir_node_detail::owns_nothing(k)) return;
  if (ir_node_detail::may_nest(k)) release_deep();
  storage_.~Storage();
}

namespace ir_node_detail {
// Drops a tree of any depth and width without allocating (root is left None); ~IR falls back on
// it when its work list cannot grow.
void release_without_allocation(IR& root) noexcept;
}  // namespace ir_node_detail

// Adds a keyword argument the way every reader does: a new name goes to the end, a name already
// present keeps its position and takes the new value.
void set_kwarg(KwargsMap& kwargs, std::string name, IR value);

// Builders, one per variant.
inline IR make_int(std::int64_t v) { return IR::make<IRKind::Int>(v); }
inline IR make_float(double v) { return IR::make<IRKind::Float>(v); }
inline IR make_string(std::string v) { return IR::make<IRKind::String>(std::move(v)); }
inline IR make_bytes(ByteSeq v) { return IR::make<IRKind::Bytes>(std::move(v)); }
inline IR make_bool(bool v) { return IR::make<IRKind::Bool>(v); }
inline IR make_none() { return IR(); }
inline IR make_big_int(std::string digits) { return IR::make<IRKind::BigInt>(std::move(digits)); }
inline IR make_decimal(std::string text) { return IR::make<IRKind::Decimal>(std::move(text)); }
inline IR make_imaginary(std::string text) { return IR::make<IRKind::Imaginary>(std::move(text)); }
inline IR make_identifier(std::string name) { return IR::make<IRKind::Identifier>(std::move(name)); }
inline IR make_ref(std::string name, std::int64_t start = -1, std::int64_t end = -1) {
  return IR::make<IRKind::Ref>(RefNode{std::move(name), start, end});
}
inline IR make_list(NodeList items) { return IR::make<IRKind::List>(std::move(items)); }
inline IR make_program(NodeList items) { return IR::make<IRKind::Program>(std::move(items)); }
inline IR make_tuple(NodeList items) { return IR::make<IRKind::Tuple>(std::move(items)); }
inline IR make_dict(DictEntries entries) { return IR::make<IRKind::Dict>(std::move(entries)); }
inline IR make_set(NodeList items) { return IR::make<IRKind::Set>(std::move(items)); }
inline IR make_op(OpNode op) { return IR::make<IRKind::Op>(std::make_unique<OpNode>(std::move(op))); }
inline IR make_call(CallNode call) { return IR::make<IRKind::Call>(std::make_unique<CallNode>(std::move(call))); }
inline IR make_pattern_literal(IR value) {
  return IR::make<IRKind::PatternLiteral>(std::make_unique<IR>(std::move(value)));
}
inline IR make_pattern_var(std::string name) { return IR::make<IRKind::PatternVar>(std::move(name)); }
inline IR make_pattern_wildcard() { return IR::make<IRKind::PatternWildcard>(); }
inline IR make_pattern_or(NodeList alternatives) { return IR::make<IRKind::PatternOr>(std::move(alternatives)); }
inline IR make_pattern_tuple(NodeList items) { return IR::make<IRKind::PatternTuple>(std::move(items)); }
inline IR make_pattern_struct(PatternStructNode p) {
  return IR::make<IRKind::PatternStruct>(std::make_unique<PatternStructNode>(std::move(p)));
}
inline IR make_pattern_enum(PatternEnumNode p) {
  return IR::make<IRKind::PatternEnum>(std::make_unique<PatternEnumNode>(std::move(p)));
}
inline IR make_slice(SliceNode s) { return IR::make<IRKind::Slice>(std::make_unique<SliceNode>(std::move(s))); }
inline IR make_broadcast(BroadcastNode b) {
  return IR::make<IRKind::Broadcast>(std::make_unique<BroadcastNode>(std::move(b)));
}

// A deep copy sharing nothing with its source (kwargs keep their order). Does not recurse.
IR clone_ir(const IR& node);
NodeList clone_ir_slice(std::span<const IR> nodes);

}  // namespace velmor::ir
