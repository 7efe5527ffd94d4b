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
ReturnTypeEnv function_return_env(const ir::OpNode& lambda, const ReturnTypeEnv& outer, const NameRoles& excluded) {
  const IR& list = lambda.args[0];
  const bool has_params = list.is(IRKind::List) || list.is(IRKind::Tuple);
  // The parameter's own entries first: a function whose parameters carry no callable annotation
  // inside a scope without entries has none either, and needs no set of its parameter names.
  ReturnTypeEnv own;
  if (has_params) {
    for (const IR& p : list.list()) {
      if (!p.is(IRKind::List) && !p.is(IRKind::Tuple)) continue;
      const ir::NodeList& parts = p.list();
      if (parts.size() < 3 || !parts[0].is(IRKind::String) || !parts[2].is(IRKind::String)) continue;
      const std::string& name = parts[0].text();
      if (is_star_name(name) || excluded.assigned(name)) continue;
      if (auto text = callable_return_text(parts[2].text())) own[name] = std::move(*text);
    }
  }
  if (own.empty() && outer.empty()) return own;
  NameSet params;
  if (has_params) {
    for (const IR& p : list.list()) {
      if (!p.is(IRKind::List) && !p.is(IRKind::Tuple)) continue;
      const ir::NodeList& parts = p.list();
      if (parts.empty() || !parts[0].is(IRKind::String)) continue;
      const std::string& name = parts[0].text();
      if (is_star_name(name)) {
        if (parts.size() > 1 && parts[1].is(IRKind::String)) params.insert(parts[1].text());
        continue;
      }
      params.insert(name);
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

// The tree is edited where it stands: a node is replaced only when a call in it takes a check.
void check_node(IR& n, const ReturnTypeEnv& env, const NameRoles& excluded);

void check_list(ir::NodeList& nodes, const ReturnTypeEnv& env, const NameRoles& excluded) {
  for (IR& n : nodes) check_node(n, env, excluded);
}

void check_kwargs(ir::KwargsMap& kwargs, const ReturnTypeEnv& env, const NameRoles& excluded) {
  if (kwargs.empty()) return;
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) check_node(it.value(), env, excluded);
}

[[gnu::noinline]] void check_lambda(ir::OpNode& op, const ReturnTypeEnv& env, const NameRoles& excluded) {
  if (op.args.empty()) return;
  const ReturnTypeEnv inner = function_return_env(op, env, excluded);
  for (std::size_t i = 1; i < op.args.size(); ++i) check_node(op.args[i], inner, excluded);
}

// The check text of a call, when its callee is a name the environment holds.
const std::string* call_check_text(const ir::CallNode& call, const ReturnTypeEnv& env) {
  if (env.empty()) return nullptr;
  const std::string* name = plain_name(call.func);
  if (name == nullptr) return nullptr;
  auto it = env.find(*name);
  return it == env.end() ? nullptr : &it->second;
}

// Wraps the call in node, once its parts are done, in the check of `text`.
void wrap_in_check(IR& node, const std::string& text) {
  ir::CallNode& call = node.call();
  // The check, not the call, now ends the expression, so it takes over the tail flag.
  ir::OpNode check;
  check.opcode = IROpCode::CheckReturn;
  check.tail = call.tail;
  check.start_byte = call.start_byte;
  check.end_byte = call.end_byte;
  call.tail = false;
  check.args.reserve(2);
  check.args.push_back(std::move(node));
  check.args.push_back(ir::make_string(text));
  node = ir::make_op(std::move(check));
}

[[gnu::noinline]] void check_call(IR& node, const ReturnTypeEnv& env, const NameRoles& excluded) {
  ir::CallNode& call = node.call();
  const std::string* text = call_check_text(call, env);
  check_node(call.func, env, excluded);
  check_list(call.args, env, excluded);
  check_kwargs(call.kwargs, env, excluded);
  if (text != nullptr) wrap_in_check(node, *text);
}

void check_node(IR& n, const ReturnTypeEnv& env, const NameRoles& excluded) {
  switch (n.kind()) {
    case IRKind::Op: {
      ir::OpNode& op = n.op();
      if (op.opcode == IROpCode::OpLambda) {
        check_lambda(op, env, excluded);
        return;
      }
      check_list(op.args, env, excluded);
      check_kwargs(op.kwargs, env, excluded);
      return;
    }
    case IRKind::Call: check_call(n, env, excluded); return;
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple: check_list(n.list(), env, excluded); return;
    default: return;
  }
}

// Typed arithmetic and the return checks in one walk. Both walks enter the same children, but
// for the keyword values of an operator the arithmetic rewrite looks at, and neither rewrite
// changes what the other reads: an operator's static type never comes from a call or a check,
// and a check depends on names alone. So each node takes the arithmetic rewrite and then the
// check, as it would from the two walks one after the other.
struct BothEnvs {
  const NumericTypeEnv& numeric;
  const ReturnTypeEnv& returns;
  const NameRoles& excluded;
};

void both_node(IR& n, const BothEnvs& envs);

// Only operators, calls and the three list kinds hold anything either rewrite reaches: a leaf
// costs a test here rather than a call.
constexpr bool both_enters(IRKind k) {
  return k == IRKind::Op || k == IRKind::Call || k == IRKind::List || k == IRKind::Program || k == IRKind::Tuple;
}

void both_list(ir::NodeList& nodes, const BothEnvs& envs) {
  for (IR& n : nodes) {
    if (both_enters(n.kind())) both_node(n, envs);
  }
}

void both_kwargs(ir::KwargsMap& kwargs, const BothEnvs& envs) {
  if (kwargs.empty()) return;
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) both_node(it.value(), envs);
}

[[gnu::noinline]] void both_lambda(ir::OpNode& op, const BothEnvs& envs) {
  if (op.args.empty()) return;
  const NumericTypeEnv numeric = lambda_numeric_types(op);
  const ReturnTypeEnv returns = function_return_env(op, envs.returns, envs.excluded);
  const BothEnvs inner{numeric, returns, envs.excluded};
  for (std::size_t i = 1; i < op.args.size(); ++i) both_node(op.args[i], inner);
}

[[gnu::noinline]] void both_call(IR& node, const BothEnvs& envs) {
  ir::CallNode& call = node.call();
  const std::string* text = call_check_text(call, envs.returns);
  both_node(call.func, envs);
  both_list(call.args, envs);
  both_kwargs(call.kwargs, envs);
  if (text != nullptr) wrap_in_check(node, *text);
}

void both_node(IR& n, const BothEnvs& envs) {
  switch (n.kind()) {
    case IRKind::Op: {
      ir::OpNode& op = n.op();
      if (is_specialisable_operator(op)) {
        both_list(op.args, envs);
        specialise_operator_opcode(op, envs.numeric);
        check_kwargs(op.kwargs, envs.returns, envs.excluded);
        return;
      }
      if (op.opcode == IROpCode::OpLambda) {
        both_lambda(op, envs);
        return;
      }
      both_list(op.args, envs);
      both_kwargs(op.kwargs, envs);
      return;
    }
    case IRKind::Call: both_call(n, envs); return;
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple: both_list(n.list(), envs); return;
    default: return;
  }
}

}  // namespace

IR insert_return_checks(IR node, const ReturnTypeEnv& env, const NameRoles& excluded) {
  check_node(node, env, excluded);
  return node;
}

IR specialise_arithmetic_and_insert_return_checks(IR node, const NumericTypeEnv& numeric, const ReturnTypeEnv& env,
                                                   const NameRoles& excluded) {
  both_node(node, BothEnvs{numeric, env, excluded});
  return node;
}

}  // namespace velmor::semantic
