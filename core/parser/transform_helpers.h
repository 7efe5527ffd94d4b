// Small operations shared by the rule handlers: reading a node's children and text, turning an
// argument list into positional and keyword IR, building an assignment from its target and
// value, refusing the special names kept away from user code, and short builders for the IR
// shapes the handlers make over and over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>
#include <tree_sitter/api.h>

#include "core/ir/ir.h"
#include "core/parser/node_vec.h"
#include "core/parser/transform.h"

namespace velmor::parser {

// Propagates the error of a TransformResult / TransformStatus expression, as `?` would.
#define VELMOR_TRANSFORM_CONCAT_INNER(a, b) a##b
#define VELMOR_TRANSFORM_CONCAT(a, b) VELMOR_TRANSFORM_CONCAT_INNER(a, b)
#define VELMOR_TRANSFORM_TRY_IMPL(tmp, decl, expr)             \
  auto tmp = (expr);                                           \
  if (!tmp) return tl::unexpected(std::move(tmp).error());     \
  decl = std::move(*tmp)
#define TRY_TRANSFORM(decl, expr) \
  VELMOR_TRANSFORM_TRY_IMPL(VELMOR_TRANSFORM_CONCAT(try_result_, __LINE__), decl, expr)
#define CHECK_TRANSFORM(expr)                                                 \
  do {                                                                        \
    auto try_status = (expr);                                                 \
    if (!try_status) return tl::unexpected(std::move(try_status).error());    \
  } while (0)


// ---- Syntax-tree access -------------------------------------------------------------------

inline std::string_view kind_of(TSNode node) { return ts_node_type(node); }
inline std::uint64_t start_of(TSNode node) { return ts_node_start_byte(node); }
inline std::uint64_t end_of(TSNode node) { return ts_node_end_byte(node); }

// Named children in source order, comments left out.
NodeVec named_children(const TSNode& node);
// Every child in source order: named and anonymous, comments included.
#ifdef TS_NODE_CHILDREN_INTO
// A node's children read in stretches of at most `capacity` (see ts_node_child_walk_next),
// for nodes of more children than a list of them should hold at once.
class ChildWalk {
 public:
  explicit ChildWalk(TSNode node);
  ~ChildWalk();
  ChildWalk(const ChildWalk&) = delete;
  ChildWalk& operator=(const ChildWalk&) = delete;
  // The next stretch, written to `children`; 0 once every child is read.
  std::uint32_t next(TSNode* children, std::uint32_t capacity);

 private:
  TSNodeChildWalk* walk_;
};
#endif
NodeVec every_child(const TSNode& node);
// every_child as a std::vector, for readers that keep the lists (the lint tools).
std::vector<TSNode> all_children(const TSNode& node);
// The classes of a node's grammar symbol that the readers ask about, all answered by one lookup.
enum NodeClass : std::uint8_t {
  kNamedNode = 1,      // named, comments included
  kCommentNode = 2,    // a comment
  kNamedKeptNode = 4,  // named and not a comment: what named_children keeps
  kOperatorNode = 8,   // named, of a rule whose name ends in "_op"
};

// The node types the handlers tell their children apart by, each a name of the grammar: a test
// of a node's NodeKind is one lookup of its symbol, where comparing its type name cost the
// name's lookup, its length and a compare of the text.
enum class NodeKind : std::uint8_t {
  Other,
  Arguments,
  Args,
  ArgsKwargs,
  Block,
  CollectionItem,
  CollectionItems,
  CollectionSpread,
  Decorator,
  ElifClause,
  ElseClause,
  Identifier,
  Kwarg,
  Kwargs,
  LambdaParam,
  LambdaParams,
  TypeExpr,
  VariadicParam,
};
// The NodeKind of a node type's name (Other for every name not listed).
NodeKind node_kind_by_name(std::string_view kind);

// The NodeClass and NodeKind of every symbol of the system's grammar, by the symbol a node
// reports: ts_node_symbol gives the symbol that stands for every symbol of one name and kind,
// whose name is the node's type, so that symbol's class and kind are the node's. Filled when the
// library loads.
struct SymbolClassTable {
  const TSLanguage* language;
  std::vector<std::uint8_t> flags;
  std::vector<NodeKind> kinds;
  std::uint8_t of(TSNode node) const {
    const TSSymbol symbol = ts_node_symbol(node);
    return symbol < flags.size() ? flags[symbol] : 0;
  }
};
extern const SymbolClassTable kSymbolClasses;
// The class of a node of another language's tree, from its name.
std::uint8_t node_class_by_name(const TSNode& node);

// The readers ask once per child, so the lookup is inline: a call for it cost as much as the
// lookup itself.
inline std::uint8_t node_class(TSNode node) {
  const SymbolClassTable& classes = kSymbolClasses;
  return ts_tree_language(node.tree) == classes.language ? classes.of(node) : node_class_by_name(node);
}
bool is_comment_by_name(const TSNode& node);
// Whether the node is a comment; a lookup of its grammar symbol, no text compared.
inline bool is_comment(TSNode node) {
  const SymbolClassTable& classes = kSymbolClasses;
  return ts_tree_language(node.tree) == classes.language ? (classes.of(node) & kCommentNode) != 0
                                                          : is_comment_by_name(node);
}
// Whether the node is named and not a comment (what named_children keeps); one lookup as well.
inline bool is_named_kept(TSNode node) { return (node_class(node) & kNamedKeptNode) != 0; }
// The node's NodeKind: node_kind_by_name(kind_of(node)) by one lookup of its symbol.
inline NodeKind node_kind(TSNode node) {
  const SymbolClassTable& classes = kSymbolClasses;
  if (ts_tree_language(node.tree) != classes.language) return node_kind_by_name(kind_of(node));
  const TSSymbol symbol = ts_node_symbol(node);
  return symbol < classes.kinds.size() ? classes.kinds[symbol] : NodeKind::Other;
}

// node_class for the children of one node: they share its tree, so its language is asked once.
class ChildClasses {
 public:
  explicit ChildClasses(TSNode parent)
      : table_(ts_tree_language(parent.tree) == kSymbolClasses.language ? &kSymbolClasses : nullptr) {}
  std::uint8_t operator()(TSNode child) const { return table_ ? table_->of(child) : node_class_by_name(child); }
  // The same in two steps, for a reader that hands the symbol on to transform_node_of: the
  // child's grammar symbol (0 in a tree of another language), then its class.
  TSSymbol symbol(TSNode child) const { return table_ ? ts_node_symbol(child) : 0; }
  std::uint8_t of_symbol(TSSymbol symbol, TSNode child) const {
    if (!table_) return node_class_by_name(child);
    return symbol < table_->flags.size() ? table_->flags[symbol] : 0;
  }

 private:
  const SymbolClassTable* table_;
};
// The named children (comments left out) among a list of every child: named_children without
// a second walk of the node.
NodeVec named_among(const NodeVec& children);
// The source text of the node.
std::string_view node_text(const TSNode& node, std::string_view source);
// The child under a grammar field name, if any.
std::optional<TSNode> child_by_field(const TSNode& node, std::string_view field);

// A grammar field of the system's grammar, its id looked up once by name: the handlers keep one
// per field they read, so that a read neither hashes nor compares the name.
class GrammarField {
 public:
  explicit GrammarField(std::string_view name);
  std::string_view name() const { return name_; }
  // 0 when the grammar has no field of that name.
  TSFieldId id() const { return id_; }

 private:
  std::string_view name_;
  TSFieldId id_;
};

// child_by_field by the field's id.
std::optional<TSNode> child_by_field(const TSNode& node, const GrammarField& field);

// The fields the handlers read.
extern const GrammarField kBindingField;
extern const GrammarField kBodyField;
extern const GrammarField kConditionField;
extern const GrammarField kConsequenceField;
extern const GrammarField kEnumNameField;
extern const GrammarField kGuardField;
extern const GrammarField kHandlerField;
extern const GrammarField kNameField;
extern const GrammarField kStructNameField;
extern const GrammarField kValueField;
extern const GrammarField kVariantNameField;
// The first named child (comments left out) of the given kind, if any.
std::optional<TSNode> first_named_child_of_kind(const TSNode& node, std::string_view kind);

// ---- Errors -------------------------------------------------------------------------------

// A position-marked error at the node's start, as a failed result.
tl::unexpected<std::string> fail_at(const TSNode& node, std::string_view message);
tl::unexpected<std::string> fail_at(std::uint64_t offset, std::string_view message);
// "maximum expression nesting depth exceeded (1000)" at the node.
tl::unexpected<std::string> fail_at_nesting_cap(const TSNode& node);

// ---- Nesting ------------------------------------------------------------------------------

// This thread's count of running transform activations.
std::size_t& transform_nesting_depth();

// The bodies that place jumps (see unplaced_jump_count). Every handler that puts lowered IR in
// a body position of the control-flow check (an OpLambda's arguments past the first, an OpWhile's
// past the first, an OpFor's past the second) lowers it inside the matching scope, so that the
// lowering stands where the check will.
struct JumpPlaces {
  std::uint32_t function_bodies = 0;
  std::uint32_t loop_bodies = 0;  // of the innermost function body
  std::uint64_t unplaced = 0;
};
JumpPlaces& jump_places();

// A function's body: a `return` in it is placed, and no loop outside it encloses its jumps.
class FunctionBodyScope {
 public:
  FunctionBodyScope() : places_(jump_places()), outer_loops_(places_.loop_bodies) {
    ++places_.function_bodies;
    places_.loop_bodies = 0;
  }
  FunctionBodyScope(const FunctionBodyScope&) = delete;
  FunctionBodyScope& operator=(const FunctionBodyScope&) = delete;
  ~FunctionBodyScope() {
    --places_.function_bodies;
    places_.loop_bodies = outer_loops_;
  }

 private:
  JumpPlaces& places_;
  std::uint32_t outer_loops_;
};

// A loop's body: a `break` or `continue` in it is placed.
class LoopBodyScope {
 public:
  LoopBodyScope() : places_(jump_places()) { ++places_.loop_bodies; }
  LoopBodyScope(const LoopBodyScope&) = delete;
  LoopBodyScope& operator=(const LoopBodyScope&) = delete;
  ~LoopBodyScope() { --places_.loop_bodies; }

 private:
  JumpPlaces& places_;
};

// Counts a lowered `return` / `break` or `continue` that the bodies around it do not place.
inline void count_return() {
  JumpPlaces& places = jump_places();
  if (places.function_bodies == 0) ++places.unplaced;
}
inline void count_loop_jump() {
  JumpPlaces& places = jump_places();
  if (places.loop_bodies == 0) ++places.unplaced;
}

// Runs body as one more nesting level: fails at the node with the nesting message when the cap
// is reached, and gives the level back on every exit. transform_node runs every handler this
// way; handlers that recurse on their own (nested broadcasts) use it too, so no input can grow
// the native stack past the cap.
// The node is taken by reference, not copied onto the stack once more at every level (lowering
// 357.7 -> 356.3 M on 1 MB of straight code).
template <class Body>
TransformResult within_nesting_level(const TSNode& node, Body&& body) {
  // The counter's address is taken once and passed through an empty asm, so that the exit reuses
  // it: left to itself the compiler asks for it again after the body (in the extension module a
  // __tls_get_addr call each time). One lookup per node instead of two: lowering 1 MB of
  // straight code through the pipeline took 1.02 M calls of it for 510 k nodes.
  std::size_t* depth_address = &transform_nesting_depth();
  asm("" : "+r"(depth_address));
  std::size_t& depth = *depth_address;
  if (depth >= kMaxNestingDepth) return fail_at_nesting_cap(node);
  struct Level {
    std::size_t& depth;
    explicit Level(std::size_t& d) : depth(d) { ++depth; }
    ~Level() {
      if (depth > 0) --depth;
    }
  } level(depth);
  return body();
}

// The levels a handler adds for a chain it builds in a loop inside its one activation: member
// chains, comparison chains, chained assignment targets, decorators and `with` bindings. Each
// link nests the tree one level deeper, so each counts as one more activation: past the cap the
// link fails with the nesting message at its node, and whatever is transformed after a link runs
// that much deeper. The levels are given back when the object goes.
class ChainLevels {
 public:
  ChainLevels() = default;
  ChainLevels(const ChainLevels&) = delete;
  ChainLevels& operator=(const ChainLevels&) = delete;
  ~ChainLevels() {
    if (added_ == 0) return;  // most chains are one link: the counter is not looked up for them
    std::size_t& depth = transform_nesting_depth();
    depth = depth > added_ ? depth - added_ : 0;
  }

  TransformStatus enter(const TSNode& link) {
    std::size_t& depth = transform_nesting_depth();
    if (depth >= kMaxNestingDepth) return fail_at_nesting_cap(link);
    ++depth;
    ++added_;
    return {};
  }

 private:
  std::size_t added_ = 0;
};

// ---- Shared transform operations ----------------------------------------------------------

struct Arguments {
  ir::NodeList positional;
  ir::KwargsMap keywords;
};

// Positional and keyword IR of an `arguments` node; a repeated keyword keeps its first
// position and takes the later value.
tl::expected<Arguments, std::string> collect_arguments(const TSNode& arguments, std::string_view source);

// SetItem / SetAttr / SetLocals for an assignment of value to the transformed target. Both are
// taken from the caller's nodes, which are left None: by value they would move once more.
ir::IR make_assignment(ir::IR&& target, ir::IR&& value, std::uint64_t start, std::uint64_t end);
// The same op made inside a transform's result.
TransformResult assignment_result(ir::IR&& target, ir::IR&& value, std::uint64_t start, std::uint64_t end);

// Attribute names that user code may neither read nor write through a member chain.
TransformStatus check_special_attribute(std::string_view name, std::uint64_t offset);
// Field, method and variant names that a declaration may not use.
TransformStatus check_declared_name(std::string_view name, std::uint64_t offset);

// The transform of every node in the list, in order, stopping at the first error.
tl::expected<ir::NodeList, std::string> transform_all(const NodeVec& nodes, std::string_view source);

// ---- IR builders --------------------------------------------------------------------------

// The lists and the callee are taken from the caller, which is left with empty ones: the
// record is built around them in its heap block, each part moved once.
ir::IR make_op(ir::IROpCode code, ir::NodeList&& args, std::uint64_t start, std::uint64_t end);
ir::IR make_op(ir::IROpCode code, ir::NodeList&& args, ir::KwargsMap&& kwargs, std::uint64_t start,
               std::uint64_t end);
// A node of kind K made inside a transform's result from its payload's arguments: a node made
// apart (by make<K> or a builder) would be moved into the result, a string payload and all.
template <ir::IRKind K, class... Args>
TransformResult node_result(Args&&... args) {
  return TransformResult(tl::in_place, std::in_place_index<static_cast<std::size_t>(K)>, std::forward<Args>(args)...);
}
// make_op's node made inside a transform's result: returned as an ir::IR, it would be moved in.
TransformResult op_result(ir::IROpCode code, ir::NodeList&& args, std::uint64_t start, std::uint64_t end);
ir::IR make_call(ir::IR&& func, ir::NodeList&& args, ir::KwargsMap&& kwargs, std::uint64_t start,
                 std::uint64_t end);
// The Ref of an identifier node, with its span.
ir::IR make_ref_of(const TSNode& identifier, std::string_view source);
// The same Ref as the result of a transform.
TransformResult transform_ref_of(const TSNode& identifier, std::string_view source);
// A String of the node's source text.
ir::IR make_text_string(const TSNode& node, std::string_view source);

// Builds a NodeList from move-only IR values (an initializer list would need copies).
template <class... Items>
ir::NodeList nodes(Items&&... items) {
  ir::NodeList list;
  list.reserve(sizeof...(items));
  (list.push_back(std::forward<Items>(items)), ...);
  return list;
}

}  // namespace velmor::parser
