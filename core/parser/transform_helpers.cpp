// Children, text, arguments, assignment shapes and special names for the rule handlers.
#include "core/parser/transform_helpers.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <absl/container/flat_hash_map.h>
#include <fmt/format.h>

#include "core/parser/error_position.h"
#include "core/parser/messages.h"
#include "grammar/language.h"

namespace velmor::parser {
namespace {

// Children are read in one pass, by the runtime's own walk of a node's children, which enters
// hidden children in place; a node of very many children, or of children hidden under many
// levels (a long repetition), is read by the same walk in stretches. Asking a node for its i-th
// child walks from the first child every time; a cursor's walk costs more per child than the
// runtime's, and much more under a long repetition's balanced levels, which it climbs at every
// step. (Linked with the system's runtime, which has no such walk, the children of small nodes
// are read by index and the rest through one cursor per thread, re-aimed at each node.)
#ifndef TS_NODE_CHILDREN_INTO
class ThreadCursor {
 public:
  ~ThreadCursor() {
    if (live_) ts_tree_cursor_delete(&cursor_);
  }
  TSTreeCursor& at(TSNode node) {
    if (live_) {
      ts_tree_cursor_reset(&cursor_, node);
    } else {
      cursor_ = ts_tree_cursor_new(node);
      live_ = true;
    }
    return cursor_;
  }

 private:
  TSTreeCursor cursor_{};
  bool live_ = false;
};

thread_local ThreadCursor thread_cursor;
#endif

// Up to kBufferedChildren the children are read into a buffer on the stack, up to
// kWalkedChildren into one buffer of the thread (busy only while one node's children are read,
// so the handlers' recursion never finds it in use), and past that into the same buffer in
// stretches, so that no buffer grows with the input.
constexpr std::uint32_t kBufferedChildren = 8;
constexpr std::uint32_t kWalkedChildren = 4096;

thread_local std::vector<TSNode> walk_buffer;

// The class of a symbol from its name and whether it is named.
std::uint8_t class_of(bool named, std::string_view name) {
  if (!named) return 0;
  if (name == "comment") return kNamedNode | kCommentNode;
  const bool op = name.size() >= 3 && name.substr(name.size() - 3) == "_op";
  return static_cast<std::uint8_t>(kNamedNode | kNamedKeptNode | (op ? kOperatorNode : 0));
}

constexpr std::pair<std::string_view, NodeKind> kNodeKinds[] = {
    {"arguments", NodeKind::Arguments},
    {"args", NodeKind::Args},
    {"args_kwargs", NodeKind::ArgsKwargs},
    {"block", NodeKind::Block},
    {"collection_item", NodeKind::CollectionItem},
    {"collection_items", NodeKind::CollectionItems},
    {"collection_spread", NodeKind::CollectionSpread},
    {"decorator", NodeKind::Decorator},
    {"elif_clause", NodeKind::ElifClause},
    {"else_clause", NodeKind::ElseClause},
    {"identifier", NodeKind::Identifier},
    {"kwarg", NodeKind::Kwarg},
    {"kwargs", NodeKind::Kwargs},
    {"lambda_param", NodeKind::LambdaParam},
    {"lambda_params", NodeKind::LambdaParams},
    {"type_expr", NodeKind::TypeExpr},
    {"variadic_param", NodeKind::VariadicParam},
};

SymbolClassTable make_symbol_classes() {
  SymbolClassTable table{tree_sitter_velmor(), {}, {}};
  const std::uint32_t count = ts_language_symbol_count(table.language);
  table.flags.resize(count);
  table.kinds.resize(count, NodeKind::Other);
  for (std::uint32_t symbol = 0; symbol < count; ++symbol) {
    const TSSymbol s = static_cast<TSSymbol>(symbol);
    const char* name = ts_language_symbol_name(table.language, s);
    table.flags[symbol] = class_of(ts_language_symbol_type(table.language, s) == TSSymbolTypeRegular, name ? name : "");
    table.kinds[symbol] = node_kind_by_name(name ? name : "");
  }
  return table;
}

bool named_kept_slow(TSNode child) { return (node_class_by_name(child) & kNamedKeptNode) != 0; }

// Appends the kept ones of `count` children read into `read`, which is overwritten: they are
// gathered at its front and go to the list in one append.
template <class Keep>
void append_kept(NodeVec& out, TSNode* read, std::uint32_t count, Keep& keep) {
  std::uint32_t kept = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (keep(read[i])) read[kept++] = read[i];
  }
  out.append(read, kept);
}
template <class Keep>
void append_kept(std::vector<TSNode>& out, TSNode* read, std::uint32_t count, Keep& keep) {
  for (std::uint32_t i = 0; i < count; ++i) {
    if (keep(read[i])) out.push_back(read[i]);
  }
}

// `bound` is at least the number kept (a count the tree stores): the list is allocated once, at
// its final size, rather than grown by doubling (a literal of 10^6 items would hold three
// copies of it for a moment).
template <class List, class Keep>
List children_where(TSNode node, std::uint32_t bound, Keep keep) {
  List out;
  if (bound > out.capacity()) out.reserve(bound);
  const std::uint32_t count = ts_node_child_count(node);
  if (count == 0) return out;
#ifdef TS_NODE_CHILDREN_INTO
  if constexpr (std::is_same_v<List, NodeVec>) {
    // Children that fit the list's room (its inline nodes, or the block reserved for `bound`) are
    // read straight into it, and the kept ones gathered at its front: no buffer between the
    // runtime and the list.
    if (count <= out.capacity() && ts_node_children_into(node, out.data(), count) == count) {
      TSNode* read = out.data();
      std::uint32_t kept = 0;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (keep(read[i])) read[kept++] = read[i];
      }
      out.grow_into_capacity(kept);
      return out;
    }
  }
  if (count <= kBufferedChildren) {
    std::array<TSNode, kBufferedChildren> buffer;
    if (ts_node_children_into(node, buffer.data(), kBufferedChildren) == count) {
      append_kept(out, buffer.data(), count, keep);
      return out;
    }
  }
  const std::uint32_t stretch = std::min(count, kWalkedChildren);
  if (walk_buffer.size() < stretch) walk_buffer.resize(stretch);
  if (count <= kWalkedChildren && ts_node_children_into(node, walk_buffer.data(), count) == count) {
    append_kept(out, walk_buffer.data(), count, keep);
    return out;
  }
  // More children than the buffer holds, or hidden under more levels than the one-pass read
  // enters: the same walk in stretches.
  ChildWalk walk(node);
  while (const std::uint32_t read = walk.next(walk_buffer.data(), stretch)) {
    append_kept(out, walk_buffer.data(), read, keep);
  }
  return out;
#else  // the system's runtime: by index, and through the cursor past a few
  if (count <= kBufferedChildren) {
    for (std::uint32_t i = 0; i < count; ++i) {
      TSNode child = ts_node_child(node, i);
      if (keep(child)) out.push_back(child);
    }
    return out;
  }
  TSTreeCursor& cursor = thread_cursor.at(node);
  if (!ts_tree_cursor_goto_first_child(&cursor)) return out;
  do {
    TSNode child = ts_tree_cursor_current_node(&cursor);
    if (keep(child)) out.push_back(child);
  } while (ts_tree_cursor_goto_next_sibling(&cursor));
  return out;
#endif
}

template <class List>
List named_children_of(const TSNode& node) {
  const SymbolClassTable& classes = kSymbolClasses;
  if (ts_tree_language(node.tree) == classes.language) {
    const std::uint32_t named = ts_node_named_child_count(node);
    if (named == 1) {
      // One named child (a parameter's name, a return's value): the runtime steps to it by
      // index for less than a read of every child costs.
      List out;
      const TSNode only = ts_node_named_child(node, 0);
      if (!ts_node_is_null(only) && (classes.of(only) & kNamedKeptNode) != 0) out.push_back(only);
      return out;
    }
    return children_where<List>(node, named, [](TSNode child) { return (kSymbolClasses.of(child) & kNamedKeptNode) != 0; });
  }
  return children_where<List>(node, ts_node_named_child_count(node), named_kept_slow);
}

// The grammar's field ids by name, read once: asking by name compares the name with every field
// name of the grammar at each call. Each id is the runtime's own answer for its name.
struct FieldIds {
  const TSLanguage* language = tree_sitter_velmor();
  absl::flat_hash_map<std::string_view, TSFieldId> id;

  FieldIds() {
    const std::uint32_t count = ts_language_field_count(language);
    for (std::uint32_t field = 1; field <= count; ++field) {
      const char* name = ts_language_field_name_for_id(language, static_cast<TSFieldId>(field));
      if (name == nullptr) continue;
      const std::string_view text(name);
      id.emplace(text, ts_language_field_id_for_name(language, name, static_cast<std::uint32_t>(text.size())));
    }
  }
};

constexpr std::array<std::string_view, 22> kSpecialNames = {
    "__mro__",      "__new__",       "__code__",       "__dict__",        "__func__",
    "__init__",     "__self__",      "__spec__",       "__bases__",       "__class__",
    "__import__",   "__loader__",    "__module__",     "__reduce__",      "__closure__",
    "__globals__",  "__wrapped__",   "__builtins__",   "__objclass__",    "__reduce_ex__",
    "__subclasses__", "__getattribute__",
};

bool is_special_name(std::string_view name) {
  if (name.size() < 5 || name.substr(0, 2) != "__" || name.substr(name.size() - 2) != "__") {
    return false;
  }
  for (std::string_view special : kSpecialNames) {
    if (special == name) return true;
  }
  return false;
}

// A keyword pair node (`kwarg`): exactly two named children, the keyword's text and its value.
// Other shapes are passed over.
TransformStatus add_keyword_pair(const TSNode& pair, std::string_view source, ir::KwargsMap& keywords) {
  NodeVec parts = named_children(pair);
  if (parts.size() != 2) return {};
  TRY_TRANSFORM(ir::IR value, transform_node(parts[1], source));
  ir::set_kwarg(keywords, std::string(node_text(parts[0], source)), std::move(value));
  return {};
}

TransformStatus add_positional(const TSNode& node, std::string_view source, ir::NodeList& positional) {
  TRY_TRANSFORM(ir::IR value, transform_node(node, source));
  positional.push_back(std::move(value));
  return {};
}

}  // namespace

#ifdef TS_NODE_CHILDREN_INTO
ChildWalk::ChildWalk(TSNode node) : walk_(ts_node_child_walk_new(node)) {}
ChildWalk::~ChildWalk() { ts_node_child_walk_delete(walk_); }
std::uint32_t ChildWalk::next(TSNode* children, std::uint32_t capacity) {
  return ts_node_child_walk_next(walk_, children, capacity);
}
#endif

// Made when the library loads (it reads only the grammar's constant tables), so that a lookup is
// a plain load: asked at first use, the table cost a call and a guard check per child read.
const SymbolClassTable kSymbolClasses = make_symbol_classes();

std::uint8_t node_class_by_name(const TSNode& node) { return class_of(ts_node_is_named(node), ts_node_type(node)); }

bool is_comment_by_name(const TSNode& node) { return std::strcmp(ts_node_type(node), "comment") == 0; }

NodeKind node_kind_by_name(std::string_view kind) {
  for (const auto& [name, node_kind] : kNodeKinds) {
    if (name == kind) return node_kind;
  }
  return NodeKind::Other;
}

NodeVec named_children(const TSNode& node) { return named_children_of<NodeVec>(node); }

NodeVec every_child(const TSNode& node) {
  return children_where<NodeVec>(node, ts_node_child_count(node), [](TSNode) { return true; });
}

std::vector<TSNode> all_children(const TSNode& node) {
  return children_where<std::vector<TSNode>>(node, ts_node_child_count(node), [](TSNode) { return true; });
}

NodeVec named_among(const NodeVec& children) {
  // Sized for every child (the list is short-lived): one question per child.
  NodeVec out;
  out.reserve(children.size());
  if (children.empty()) return out;
  const SymbolClassTable& classes = kSymbolClasses;
  if (ts_tree_language(children.front().tree) == classes.language) {
    for (const TSNode& child : children) {
      if ((classes.of(child) & kNamedKeptNode) != 0) out.push_back(child);
    }
    return out;
  }
  for (const TSNode& child : children) {
    if (named_kept_slow(child)) out.push_back(child);
  }
  return out;
}

std::string_view node_text(const TSNode& node, std::string_view source) {
  std::uint32_t start = ts_node_start_byte(node);
  std::uint32_t end = ts_node_end_byte(node);
  if (start > source.size() || end < start) return {};
  return source.substr(start, end - start);
}

std::optional<TSNode> child_by_field(const TSNode& node, std::string_view field) {
  static const FieldIds fields;
  TSNode child;
  if (ts_tree_language(node.tree) == fields.language) {
    const auto found = fields.id.find(field);
    child = found != fields.id.end()
                ? ts_node_child_by_field_id(node, found->second)
                : ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  } else {
    child = ts_node_child_by_field_name(node, field.data(), static_cast<std::uint32_t>(field.size()));
  }
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

GrammarField::GrammarField(std::string_view name)
    : name_(name),
      id_(ts_language_field_id_for_name(tree_sitter_velmor(), name.data(), static_cast<std::uint32_t>(name.size()))) {}

std::optional<TSNode> child_by_field(const TSNode& node, const GrammarField& field) {
  // A tree of another language, or a name the grammar lacks, is asked by name as before.
  if (field.id() == 0 || ts_tree_language(node.tree) != tree_sitter_velmor()) return child_by_field(node, field.name());
  TSNode child = ts_node_child_by_field_id(node, field.id());
  if (ts_node_is_null(child)) return std::nullopt;
  return child;
}

// Made when the library loads; each is the runtime's own answer for its name.
const GrammarField kBindingField("binding");
const GrammarField kBodyField("body");
const GrammarField kConditionField("condition");
const GrammarField kConsequenceField("consequence");
const GrammarField kEnumNameField("enum_name");
const GrammarField kGuardField("guard");
const GrammarField kHandlerField("handler");
const GrammarField kNameField("name");
const GrammarField kStructNameField("struct_name");
const GrammarField kValueField("value");
const GrammarField kVariantNameField("variant_name");

std::optional<TSNode> first_named_child_of_kind(const TSNode& node, std::string_view kind) {
  for (const TSNode& child : named_children(node)) {
    if (kind_of(child) == kind) return child;
  }
  return std::nullopt;
}

tl::unexpected<std::string> fail_at(const TSNode& node, std::string_view message) {
  return tl::unexpected(format_error_at(start_of(node), message));
}

tl::unexpected<std::string> fail_at(std::uint64_t offset, std::string_view message) {
  return tl::unexpected(format_error_at(offset, message));
}

tl::unexpected<std::string> fail_at_nesting_cap(const TSNode& node) {
  return fail_at(node, fmt::format(msg::kNestingTooDeep, kMaxNestingDepth));
}

tl::expected<Arguments, std::string> collect_arguments(const TSNode& arguments, std::string_view source) {
  Arguments out;
  for (const TSNode& child : named_children(arguments)) {
    const NodeKind kind = node_kind(child);
    if (kind == NodeKind::Args) {
      for (const TSNode& item : named_children(child)) CHECK_TRANSFORM(add_positional(item, source, out.positional));
    } else if (kind == NodeKind::Kwarg) {
      CHECK_TRANSFORM(add_keyword_pair(child, source, out.keywords));
    } else if (kind == NodeKind::Kwargs) {
      for (const TSNode& item : named_children(child)) {
        if (node_kind(item) == NodeKind::Kwarg) CHECK_TRANSFORM(add_keyword_pair(item, source, out.keywords));
      }
    } else if (kind == NodeKind::ArgsKwargs) {
      for (const TSNode& item : named_children(child)) {
        if (node_kind(item) == NodeKind::Kwarg) {
          CHECK_TRANSFORM(add_keyword_pair(item, source, out.keywords));
        } else {
          CHECK_TRANSFORM(add_positional(item, source, out.positional));
        }
      }
    } else {
      CHECK_TRANSFORM(add_positional(child, source, out.positional));
    }
  }
  return out;
}

namespace {

constexpr auto kOpIndex = std::in_place_index<static_cast<std::size_t>(ir::IRKind::Op)>;

// An Op node made where it is to live: an ir::IR, or the value of a transform's result.
template <class Node>
Node op_node(ir::IROpCode code, ir::NodeList&& args, std::uint64_t start, std::uint64_t end) {
  std::unique_ptr<ir::OpNode> op(new ir::OpNode{code, false, std::move(args), ir::KwargsMap(), start, end});
  if constexpr (std::is_same_v<Node, TransformResult>) {
    return TransformResult(tl::in_place, kOpIndex, std::move(op));
  } else {
    return ir::IR(kOpIndex, std::move(op));
  }
}

template <class Node>
Node assignment_node(ir::IR&& target, ir::IR&& value, std::uint64_t start, std::uint64_t end) {
  if (target.is(ir::IRKind::Op)) {
    ir::OpNode& op = target.op();
    if (op.opcode == ir::IROpCode::GetItem || op.opcode == ir::IROpCode::GetAttr) {
      ir::IROpCode store = op.opcode == ir::IROpCode::GetItem ? ir::IROpCode::SetItem : ir::IROpCode::SetAttr;
      ir::NodeList args = std::move(op.args);
      args.push_back(std::move(value));
      return op_node<Node>(store, std::move(args), start, end);
    }
  }
  if (target.is(ir::IRKind::Tuple)) {
    return op_node<Node>(ir::IROpCode::SetLocals, nodes(std::move(target), std::move(value), ir::make_bool(true)),
                         start, end);
  }
  return op_node<Node>(ir::IROpCode::SetLocals,
                       nodes(ir::make_tuple(nodes(std::move(target))), std::move(value), ir::make_bool(false)),
                       start, end);
}

}  // namespace

ir::IR make_assignment(ir::IR&& target, ir::IR&& value, std::uint64_t start, std::uint64_t end) {
  return assignment_node<ir::IR>(std::move(target), std::move(value), start, end);
}

TransformResult assignment_result(ir::IR&& target, ir::IR&& value, std::uint64_t start, std::uint64_t end) {
  return assignment_node<TransformResult>(std::move(target), std::move(value), start, end);
}

TransformStatus check_special_attribute(std::string_view name, std::uint64_t offset) {
  if (!is_special_name(name)) return {};
  return tl::unexpected(syntax_error_at(offset, fmt::format(msg::kSpecialAttribute, name)));
}

TransformStatus check_declared_name(std::string_view name, std::uint64_t offset) {
  if (!is_special_name(name)) return {};
  return tl::unexpected(syntax_error_at(offset, fmt::format(msg::kUndeclarableName, name)));
}

tl::expected<ir::NodeList, std::string> transform_all(const NodeVec& nodes_in, std::string_view source) {
  ir::NodeList out;
  out.reserve(nodes_in.size());
  for (const TSNode& node : nodes_in) {
    // Moved from the result straight into the list: a node moves once, not through a local.
    TransformResult value = transform_node(node, source);
    if (!value) return tl::unexpected(std::move(value).error());
    out.push_back(std::move(*value));
  }
  return out;
}

// The records are built in their heap blocks around the moved parts: filling a value-initialised
// record member by member cost a move assignment (and the release of an empty list) per part.
ir::IR make_op(ir::IROpCode code, ir::NodeList&& args, std::uint64_t start, std::uint64_t end) {
  return op_node<ir::IR>(code, std::move(args), start, end);
}

TransformResult op_result(ir::IROpCode code, ir::NodeList&& args, std::uint64_t start, std::uint64_t end) {
  return op_node<TransformResult>(code, std::move(args), start, end);
}

ir::IR make_op(ir::IROpCode code, ir::NodeList&& args, ir::KwargsMap&& kwargs, std::uint64_t start,
               std::uint64_t end) {
  return ir::IR::make<ir::IRKind::Op>(
      std::unique_ptr<ir::OpNode>(new ir::OpNode{code, false, std::move(args), std::move(kwargs), start, end}));
}

ir::IR make_call(ir::IR&& func, ir::NodeList&& args, ir::KwargsMap&& kwargs, std::uint64_t start,
                 std::uint64_t end) {
  return ir::IR::make<ir::IRKind::Call>(std::unique_ptr<ir::CallNode>(
      new ir::CallNode{std::move(func), std::move(args), std::move(kwargs), start, end, false}));
}

namespace {

// An identifier's text and span, read once for both.
struct IdentifierSpan {
  std::string_view text;
  std::int64_t start;
  std::int64_t end;
};

// Inline in both builders: called, it cost 4.0 M of 339.7 M lowering 1 MB of straight code.
inline IdentifierSpan span_of(const TSNode& identifier, std::string_view source) {
  const std::uint32_t start = ts_node_start_byte(identifier);
  const std::uint32_t end = ts_node_end_byte(identifier);
  const std::string_view text =
      start > source.size() || end < start ? std::string_view() : source.substr(start, end - start);
  return {text, static_cast<std::int64_t>(start), static_cast<std::int64_t>(end)};
}

constexpr auto kRefIndex = std::in_place_index<static_cast<std::size_t>(ir::IRKind::Ref)>;

}  // namespace

ir::IR make_ref_of(const TSNode& identifier, std::string_view source) {
  // The record, and its name, are made where the node lives.
  const IdentifierSpan span = span_of(identifier, source);
  return ir::IR(kRefIndex, span.text, span.start, span.end);
}

TransformResult transform_ref_of(const TSNode& identifier, std::string_view source) {
  // Made inside the result: a Ref from make_ref_of would move its name into it.
  const IdentifierSpan span = span_of(identifier, source);
  return node_result<ir::IRKind::Ref>(span.text, span.start, span.end);
}

ir::IR make_text_string(const TSNode& node, std::string_view source) {
  return ir::make_string(std::string(node_text(node, source)));
}

}  // namespace velmor::parser
