// Statement rules: blocks, if/elif/else, while, for, try/except/finally, with, return, break,
// continue and raise. The shapes built here are what the semantic passes and the compilers
// recognise, down to the None fillers.
//
// `with` has no IR form of its own: it is rewritten into assignments to made-up names, calls of
// __enter__ and __exit__, and two nested try ops. The made-up names are numbered by the one
// process-wide counter of the transforms; numbers only have to be distinct, so a relaxed atomic
// increment is all the ordering needed.
#include <atomic>

#include <fmt/format.h>

#include "core/parser/messages.h"
#include "core/parser/pure_transforms/rule_handlers.h"
#include "core/parser/transform_helpers.h"

namespace velmor::parser {
namespace {

// Lowers statement nodes to IR. Each handler reads its children by grammar field, position or
// kind, lowers them through transform_node, which leads back here for nested statements, and
// returns at the first error. Loop handlers open a LoopBodyScope around the body alone, while
// return, break and continue report to per-thread counts; transform_to_ir compares the count of
// unplaced jumps before and after lowering to decide whether check_control_flow must walk the
// tree. For `with`, transform_with_stmt gathers the bindings and the body first, then wraps the
// body from the last binding outwards. The counter below is the one piece of state kept here.
std::atomic<std::uint64_t> with_counter{0};

using ir::IROpCode;

// Builds the SetLocals shape with three operands: a tuple of target refs, the value and a false
// flag. The targets stay a tuple even for a single name.
ir::IR make_synthetic_assignment(std::string name, ir::IR value, std::uint64_t start, std::uint64_t end) {
  return make_op(IROpCode::SetLocals,
                 nodes(ir::make_tuple(nodes(ir::make_ref(std::move(name)))), std::move(value), ir::make_bool(false)),
                 start, end);
}

// The object is read again by name at each call, so it must already be bound to a local; the
// expression that produced it is not repeated.
ir::IR make_synthetic_method_call(const std::string& object_name, std::string method, ir::NodeList args,
                                  std::uint64_t start, std::uint64_t end) {
  ir::IR attribute =
      make_op(IROpCode::GetAttr, nodes(ir::make_ref(object_name), ir::make_string(std::move(method))), start, end);
  return make_call(std::move(attribute), std::move(args), {}, start, end);
}

// One binding `name = value` wrapped around the already rewritten inner statement.
ir::IR wrap_with_binding(std::string name, ir::IR value, ir::IR inner, std::uint64_t s, std::uint64_t e) {
  // One number serves all three names of a binding, so they match each other and differ from those
  // of other bindings. Wrapping runs from the inside out: in a `with` of bindings a and b, b may
  // take 0 and a then takes 1.
  std::uint64_t n = with_counter.fetch_add(1, std::memory_order_relaxed);
  std::string cm = fmt::format("__with_cm_{}", n);
  std::string exc = fmt::format("__with_exc_{}", n);
  std::string ei = fmt::format("__with_ei_{}", n);

  // The error path passes items 0 and 1 of the saved exception info; the third argument is None
  // here as on the clean path.
  ir::IR exit_on_error = make_synthetic_method_call(
      cm, "__exit__",
      nodes(make_op(IROpCode::GetItem, nodes(ir::make_ref(ei), ir::make_int(0)), s, e),
            make_op(IROpCode::GetItem, nodes(ir::make_ref(ei), ir::make_int(1)), s, e), ir::make_none()),
      s, e);
  // A true result from __exit__ swallows the exception. Otherwise the raise without operand passes
  // on the one being handled. The operand of OpIf is a tuple of (condition, body) pairs, here with
  // a single pair, as transform_if_expr builds it.
  ir::IR reraise_unless_handled = make_op(
      IROpCode::OpIf,
      nodes(ir::make_tuple(nodes(ir::make_tuple(nodes(make_op(IROpCode::Not, nodes(std::move(exit_on_error)), s, e),
                                                      make_op(IROpCode::OpBlock, nodes(make_op(IROpCode::OpRaise, {}, s, e)),
                                                              s, e)))))),
      s, e);
  // The flag must be set before __exit__ is called. If __exit__ itself raises, or the exception is
  // raised again, the finally part then finds the flag true and does not call __exit__ a second
  // time.
  ir::IR handler_block =
      make_op(IROpCode::OpBlock,
              nodes(make_synthetic_assignment(exc, ir::make_bool(true), s, e),
                    make_synthetic_assignment(ei, make_op(IROpCode::ExcInfo, {}, s, e), s, e),
                    std::move(reraise_unless_handled)),
              s, e);
  // An empty type list and no binding name make this entry match everything; the layout is that of
  // transform_except_clause.
  ir::IR catch_all = ir::make_tuple(nodes(ir::make_list({}), ir::make_none(), std::move(handler_block)));
  ir::IR inner_try =
      make_op(IROpCode::OpTry, nodes(std::move(inner), ir::make_list(nodes(std::move(catch_all))), ir::make_none()), s, e);

  ir::IR exit_cleanly =
      make_synthetic_method_call(cm, "__exit__", nodes(ir::make_none(), ir::make_none(), ir::make_none()), s, e);
  // Runs as the finally part of the outer try, and calls __exit__ with three Nones only while the
  // flag is still false, that is, when the handler was not entered.
  ir::IR final_if = make_op(
      IROpCode::OpIf,
      nodes(ir::make_tuple(nodes(ir::make_tuple(nodes(make_op(IROpCode::Not, nodes(ir::make_ref(exc)), s, e),
                                                      make_op(IROpCode::OpBlock, nodes(std::move(exit_cleanly)), s, e)))))),
      s, e);
  // The outer try encloses the handler as well as the body, so its finally part also runs when the
  // handler raises. It has no handlers of its own.
  ir::IR outer_try = make_op(IROpCode::OpTry, nodes(std::move(inner_try), ir::make_list({}), std::move(final_if)), s, e);

  // The order matters. The manager is stored first so that its expression is evaluated once;
  // __enter__ runs outside both tries, so a failure there does not lead to __exit__; and the flag
  // needs its value before the finally part can read it.
  return make_op(IROpCode::OpBlock,
                 nodes(make_synthetic_assignment(cm, std::move(value), s, e),
                       make_synthetic_assignment(std::move(name), make_synthetic_method_call(cm, "__enter__", {}, s, e),
                                                 s, e),
                       make_synthetic_assignment(exc, ir::make_bool(false), s, e), std::move(outer_try)),
                 s, e);
}

// Gives the triple (type names, binding name, handler body). Types are kept as text rather than
// lowered to refs. A clause that names no type gives an empty list, the same shape as the
// catch-all of a rewritten `with`.
TransformResult transform_except_clause(const TSNode& clause, std::string_view source) {
  ir::IR binding;
  if (auto name = child_by_field(clause, kBindingField)) binding = make_text_string(*name, source);
  ir::NodeList types;
  for (const TSNode& pattern : named_children(clause)) {
    if (kind_of(pattern) != "except_pattern") continue;
    for (const TSNode& alternatives : named_children(pattern)) {
      if (kind_of(alternatives) != "except_types") continue;
      for (const TSNode& type : named_children(alternatives)) {
        if (kind_of(type) == "identifier") types.push_back(make_text_string(type, source));
      }
    }
  }
  auto handler_node = child_by_field(clause, kHandlerField);
  if (!handler_node) return fail_at(clause, msg::kExceptWithoutHandler);
  TRY_TRANSFORM(ir::IR handler, transform_node(*handler_node, source));
  return ir::make_tuple(nodes(ir::make_list(std::move(types)), std::move(binding), std::move(handler)));
}

}  // namespace

// Takes no number, so the result is only a snapshot: another thread may claim it before the caller
// compares.
std::uint64_t peek_with_counter() { return with_counter.load(std::memory_order_relaxed); }

// The OpBlock stays even around a single statement, unlike transform_generic, which passes a lone
// child's IR through.
TransformResult transform_block(const TSNode& node, std::string_view source) {
  TRY_TRANSFORM(ir::NodeList statements, transform_all(named_children(node), source));
  return op_result(IROpCode::OpBlock, std::move(statements), start_of(node), end_of(node));
}

// The condition and the first body are read by grammar field, so a condition that is itself a
// block expression (`if { ready } { go() }`) is still a condition rather than a lost branch.
TransformResult transform_if_expr(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return ir::make_none();
  std::optional<ir::IR> condition;
  std::optional<ir::IR> then_body;
  if (auto c = child_by_field(node, kConditionField)) {
    TRY_TRANSFORM(condition, transform_node(*c, source));
  }
  if (auto b = child_by_field(node, kConsequenceField)) {
    TRY_TRANSFORM(then_body, transform_node(*b, source));
  }
  ir::NodeList branches;
  // The first pair goes in before the loop adds the elif pairs, so branches keep their source
  // order.
  if (condition && then_body) branches.push_back(ir::make_tuple(nodes(std::move(*condition), std::move(*then_body))));
  std::optional<ir::IR> else_body;
  for (const TSNode& child : children) {
    const NodeKind kind = node_kind(child);
    if (kind == NodeKind::ElifClause) {
      TRY_TRANSFORM(ir::IR branch, transform_node(child, source));
      branches.push_back(std::move(branch));
    } else if (kind == NodeKind::ElseClause) {
      TRY_TRANSFORM(else_body, transform_node(child, source));
    }
  }
  // `if a {x} elif b {y} else {z}` gives two operands, ((a, x), (b, y)) and z. Without an else
  // clause the second operand is left out, not filled with None.
  ir::NodeList args = nodes(ir::make_tuple(std::move(branches)));
  if (else_body) args.push_back(std::move(*else_body));
  return op_result(IROpCode::OpIf, std::move(args), start_of(node), end_of(node));
}

// Returns a bare pair rather than an op, because transform_if_expr appends it to its branches as
// it stands.
TransformResult transform_elif_clause(const TSNode& node, std::string_view source) {
  ir::IR condition;
  ir::IR body;
  if (auto c = child_by_field(node, kConditionField)) {
    TRY_TRANSFORM(condition, transform_node(*c, source));
  }
  if (auto b = child_by_field(node, kConsequenceField)) {
    TRY_TRANSFORM(body, transform_node(*b, source));
  }
  return ir::make_tuple(nodes(std::move(condition), std::move(body)));
}

// The body comes back unwrapped and becomes the second operand of OpIf. An empty clause gives
// None, which still counts as an else part there.
TransformResult transform_else_clause(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.empty()) return ir::make_none();
  return transform_node(children.front(), source);
}

TransformResult transform_while_stmt(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.size() < 2) return fail_at(node, msg::kWhileIncomplete);
  // Lowered before the loop scope opens: a break inside the condition does not belong to this
  // loop's body.
  TRY_TRANSFORM(ir::IR condition, transform_node(children[0], source));
  ir::IR body;
  {
    LoopBodyScope loop;
    TRY_TRANSFORM(body, transform_node(children[1], source));
  }
  return op_result(IROpCode::OpWhile, nodes(std::move(condition), std::move(body)), start_of(node), end_of(node));
}

// Children are read by position: target, iterable, body. Target and iterable are lowered outside
// the loop scope, so only jumps in the body count as placed by this loop.
TransformResult transform_for_stmt(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  if (children.size() < 3) return fail_at(node, msg::kForIncomplete);
  TRY_TRANSFORM(ir::IR target, transform_node(children[0], source));
  TRY_TRANSFORM(ir::IR iterable, transform_node(children[1], source));
  ir::IR body;
  {
    LoopBodyScope loop;
    TRY_TRANSFORM(body, transform_node(children[2], source));
  }
  return op_result(IROpCode::OpFor, nodes(std::move(target), std::move(iterable), std::move(body)), start_of(node),
                 end_of(node));
}

TransformResult transform_try_stmt(const TSNode& node, std::string_view source) {
  std::optional<ir::IR> body;
  ir::NodeList handlers;
  ir::IR finally_part;
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "finally_clause") {
      auto finally_body = child_by_field(child, kBodyField);
      if (!finally_body) return fail_at(child, msg::kFinallyWithoutBody);
      TRY_TRANSFORM(finally_part, transform_node(*finally_body, source));
    } else if (kind == "block") {
      // The first block is the body. The finally body does not arrive here, since it sits inside
      // its own clause and is read by field.
      if (!body) {
        TRY_TRANSFORM(body, transform_node(child, source));
      }
    } else if (kind == "except_block") {
      ir::NodeList clauses;
      for (const TSNode& clause : named_children(child)) {
        if (kind_of(clause) != "except_clause") continue;
        TRY_TRANSFORM(ir::IR entry, transform_except_clause(clause, source));
        clauses.push_back(std::move(entry));
      }
      handlers = std::move(clauses);
    }
  }
  if (!body) return fail_at(node, msg::kTryWithoutBody);
  // There are three operands whichever clauses were written: a try without except carries an empty
  // handler list, and one without finally a default-constructed IR in last place.
  return make_op(IROpCode::OpTry, nodes(std::move(*body), ir::make_list(std::move(handlers)), std::move(finally_part)),
                 start_of(node), end_of(node));
}

TransformResult transform_with_stmt(const TSNode& node, std::string_view source) {
  // Holds a binding's name and lowered value until the body is known, since wrapping needs the
  // finished inner statement.
  struct Binding {
    std::string name;
    ir::IR value;
  };
  std::vector<Binding> bindings;
  std::optional<ir::IR> body;
  // Every binding after the first nests what follows it in two more try ops.
  ChainLevels levels;
  for (const TSNode& child : named_children(node)) {
    std::string_view kind = kind_of(child);
    if (kind == "block") {
      TRY_TRANSFORM(body, transform_node(child, source));
    } else if (kind == "with_binding") {
      if (!bindings.empty()) CHECK_TRANSFORM(levels.enter(child));
      auto name = child_by_field(child, kNameField);
      if (!name) return fail_at(child, msg::kWithBindingWithoutName);
      auto value_node = child_by_field(child, kValueField);
      if (!value_node) return fail_at(child, msg::kWithBindingWithoutValue);
      TRY_TRANSFORM(ir::IR value, transform_node(*value_node, source));
      bindings.push_back({std::string(node_text(*name, source)), std::move(value)});
    }
  }
  if (bindings.empty()) return fail_at(node, msg::kWithWithoutBinding);
  if (!body) return fail_at(node, msg::kWithWithoutBody);
  const std::uint64_t s = start_of(node);
  const std::uint64_t e = end_of(node);
  ir::IR current = std::move(*body);
  // Reverse order leaves the first binding outermost. For a and b, b's value is evaluated after a
  // has been entered, and b is exited before a. Each generated op carries the span of the whole
  // `with`.
  for (auto it = bindings.rbegin(); it != bindings.rend(); ++it) {
    current = wrap_with_binding(std::move(it->name), std::move(it->value), std::move(current), s, e);
  }
  return current;
}

TransformResult transform_return_stmt(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  ir::IR value;
  if (!children.empty()) {
    TRY_TRANSFORM(value, transform_node(children.front(), source));
  }
  // Counted after the value is lowered and with the scopes around this statement in force, so a
  // return inside a lambda in the value is counted separately.
  count_return();
  return op_result(IROpCode::OpReturn, nodes(std::move(value)), start_of(node), end_of(node));
}

TransformResult transform_break_stmt(const TSNode& node, std::string_view) {
  // A misplaced break is not an error here. It only raises the unplaced count, which makes
  // transform_to_ir run check_control_flow on the finished tree.
  count_loop_jump();
  return make_op(IROpCode::OpBreak, {}, start_of(node), end_of(node));
}

TransformResult transform_continue_stmt(const TSNode& node, std::string_view) {
  count_loop_jump();
  return make_op(IROpCode::OpContinue, {}, start_of(node), end_of(node));
}

TransformResult transform_raise_stmt(const TSNode& node, std::string_view source) {
  NodeVec children = named_children(node);
  // A bare raise has no operand at all, whereas a bare return keeps one filler operand. The
  // rewritten `with` uses this same form to pass an exception on.
  if (children.empty()) return make_op(IROpCode::OpRaise, {}, start_of(node), end_of(node));
  TRY_TRANSFORM(ir::IR value, transform_node(children.front(), source));
  return make_op(IROpCode::OpRaise, nodes(std::move(value)), start_of(node), end_of(node));
}

}  // namespace velmor::parser
