// Callable return checks, rewritten in place.
#include "core/semantic/return_checks.h"

#include <optional>

#include "core/semantic/bound_names.h"
#include "core/semantic/ir_shapes.h"
#include "core/vm/type_annotation.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// The return text of a callable annotation that reads as a type, or nothing.
std::optional<std::string> callable_return_text(const std::string& annotation) {
  auto parts = vm::split_callable_annotation(annotation);
  if (!parts) return std::nullopt;
  std::string_view result = parts->second;
  if (vm::parse_type_annotation(result).kind == vm::AnnotationKind::Unknown) return std::nullopt;
  return std::string(result);
}

// The environment inside a function: the outer entries its parameters do not shadow, plus its
// own callable-annotated parameters.
ReturnTypeEnv function_return_env(const ir::OpNode& lambda, const ReturnTypeEnv& outer, const NameSet& excluded) {
  NameSet params;
  ReturnTypeEnv own;
  const IR& list = lambda.args[0];
  if (list.is(IRKind::List) || list.is(IRKind::Tuple)) {
    for (const IR& p : list.list()) {
      if (!p.is(IRKind::List) && !p.is(IRKind::Tuple)) continue;
      const ir::NodeList& parts = p.list();
      if (parts.empty() || !parts[0].is(IRKind::String)) continue;
      const std::string& name = parts[0].text();
      if (name == "*") {
        if (parts.size() > 1 && parts[1].is(IRKind::String)) params.insert(parts[1].text());
        continue;
      }
      params.insert(name);
      if (parts.size() >= 3 && parts[2].is(IRKind::String) && !excluded.contains(name)) {
        if (auto text = callable_return_text(parts[2].text())) own[name] = std::move(*text);
      }
    }
  }
  ReturnTypeEnv inner;
  for (const auto& [name, text] : outer) {
    if (!params.contains(name)) inner.emplace(name, text);
  }
  for (auto& [name, text] : own) inner[name] = std::move(text);
  if (lambda.args.size() > 1 && !inner.empty()) {
    NameSet rebound;
    bound_names_in(lambda.args[1], rebound);
    for (const std::string& name : rebound) inner.erase(name);
  }
  return inner;
}

// Only these kinds are rewritten or have children that may be: any other node is left where it
// stands rather than moved through the rewrite and back.
bool may_hold_check(const IR& n) {
  switch (n.kind()) {
    case IRKind::Op:
    case IRKind::Call:
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
      return true;
    default:
      return false;
  }
}

void check_in_place(IR& n, const ReturnTypeEnv& env, const NameSet& excluded) {
  if (may_hold_check(n)) n = insert_return_checks(std::move(n), env, excluded);
}

void check_list(ir::NodeList& nodes, const ReturnTypeEnv& env, const NameSet& excluded) {
  for (IR& n : nodes) check_in_place(n, env, excluded);
}

void check_kwargs(ir::KwargsMap& kwargs, const ReturnTypeEnv& env, const NameSet& excluded) {
  if (kwargs.empty()) return;
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) check_in_place(it.value(), env, excluded);
}

[[gnu::noinline]] IR check_lambda(IR node, const ReturnTypeEnv& env, const NameSet& excluded) {
  ir::OpNode& op = node.op();
  if (op.args.empty()) return node;
  ReturnTypeEnv inner = function_return_env(op, env, excluded);
  for (std::size_t i = 1; i < op.args.size(); ++i) {
    check_in_place(op.args[i], inner, excluded);
  }
  return node;
}

[[gnu::noinline]] IR check_call(IR node, const ReturnTypeEnv& env, const NameSet& excluded) {
  ir::CallNode& call = node.call();
  const std::string* text = nullptr;
  if (const std::string* name = plain_name(call.func)) {
    auto it = env.find(*name);
    if (it != env.end()) text = &it->second;
  }
  check_in_place(call.func, env, excluded);
  check_list(call.args, env, excluded);
  check_kwargs(call.kwargs, env, excluded);
  if (text == nullptr) return node;
  // The check, not the call, now ends the expression, so it takes over the tail flag.
  ir::OpNode check;
  check.opcode = IROpCode::CheckReturn;
  check.tail = call.tail;
  check.start_byte = call.start_byte;
  check.end_byte = call.end_byte;
  call.tail = false;
  check.args.reserve(2);
  check.args.push_back(std::move(node));
  check.args.push_back(ir::make_string(*text));
  return ir::make_op(std::move(check));
}

}  // namespace

IR insert_return_checks(IR node, const ReturnTypeEnv& env, const NameSet& excluded) {
  switch (node.kind()) {
    case IRKind::Op:
      if (node.op().opcode == IROpCode::OpLambda) return check_lambda(std::move(node), env, excluded);
      check_list(node.op().args, env, excluded);
      check_kwargs(node.op().kwargs, env, excluded);
      return node;
    case IRKind::Call: return check_call(std::move(node), env, excluded);
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
      check_list(node.list(), env, excluded);
      return node;
    default:
      return node;
  }
}

}  // namespace velmor::semantic
