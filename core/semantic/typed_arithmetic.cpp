// Typed arithmetic, rewritten bottom-up in place.
#include "core/semantic/typed_arithmetic.h"

#include <optional>

#include "core/semantic/bound_names.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// Inlined by demand: asked twice for every operator of the program, it cost a call more than its
// switch. With the empty table answered before a look-up: 5.3 M less on straight at 1 MB.
[[gnu::always_inline]] inline std::optional<NumericType> static_numeric_type(const IR& node,
                                                                            const NumericTypeEnv& env) {
  switch (node.kind()) {
    case IRKind::Int: return NumericType::Int;
    case IRKind::Float: return NumericType::Float;
    case IRKind::Op:
      switch (node.op().opcode) {
        case IROpCode::AddInt:
        case IROpCode::SubInt:
        case IROpCode::MulInt: return NumericType::Int;
        case IROpCode::AddFloat:
        case IROpCode::SubFloat:
        case IROpCode::MulFloat:
        case IROpCode::DivFloat: return NumericType::Float;
        default: return std::nullopt;
      }
    case IRKind::Identifier:
    case IRKind::Ref: {
      // Module code and a function without typed parameters have an empty table: no look-up.
      if (env.empty()) return std::nullopt;
      const std::string& name = node.is(IRKind::Ref) ? node.ref().name : node.text();
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    }
    default: return std::nullopt;
  }
}

bool is_numeric_literal(const IR& node) { return node.is(IRKind::Int) || node.is(IRKind::Float); }

std::optional<IROpCode> typed_opcode(IROpCode code, NumericType type) {
  bool f = type == NumericType::Float;
  switch (code) {
    case IROpCode::Add: return f ? IROpCode::AddFloat : IROpCode::AddInt;
    case IROpCode::Sub: return f ? IROpCode::SubFloat : IROpCode::SubInt;
    case IROpCode::Mul: return f ? IROpCode::MulFloat : IROpCode::MulInt;
    case IROpCode::Div:
    case IROpCode::TrueDiv:
      // Integer true division yields a float; there is no typed form for it.
      if (f) return IROpCode::DivFloat;
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool is_specialisable(IROpCode code) {
  return code == IROpCode::Add || code == IROpCode::Sub || code == IROpCode::Mul || code == IROpCode::Div ||
         code == IROpCode::TrueDiv;
}

// The parameters annotated exactly "int" or "float"; a later parameter of the same name wins.
NumericTypeEnv parameter_numeric_types(const IR& params) {
  NumericTypeEnv env;
  if (!params.is(IRKind::List) && !params.is(IRKind::Tuple)) return env;
  for (const IR& p : params.list()) {
    if (!p.is(IRKind::List) && !p.is(IRKind::Tuple)) continue;
    const ir::NodeList& parts = p.list();
    if (parts.size() <= 2 || !parts[0].is(IRKind::String) || !parts[2].is(IRKind::String)) continue;
    const std::string& annotation = parts[2].text();
    if (annotation == "int") {
      env[parts[0].text()] = NumericType::Int;
    } else if (annotation == "float") {
      env[parts[0].text()] = NumericType::Float;
    }
  }
  return env;
}

void specialise_in_place(IR& node, const NumericTypeEnv& env);

void specialise_list(ir::NodeList& nodes, const NumericTypeEnv& env) {
  for (IR& n : nodes) specialise_in_place(n, env);
}

void specialise_kwargs(ir::KwargsMap& kwargs, const NumericTypeEnv& env) {
  if (kwargs.empty()) return;
  for (auto it = kwargs.begin(); it != kwargs.end(); ++it) specialise_in_place(it.value(), env);
}

[[gnu::noinline]] void specialise_operator(ir::OpNode& op, const NumericTypeEnv& env) {
  specialise_list(op.args, env);
  specialise_operator_opcode(op, env);
}

[[gnu::noinline]] void specialise_lambda(ir::OpNode& op) {
  if (op.args.empty()) return;
  const NumericTypeEnv inner = lambda_numeric_types(op);
  for (std::size_t i = 1; i < op.args.size(); ++i) specialise_in_place(op.args[i], inner);
}

// The node is rewritten where it stands (an opcode at most changes), so nothing is moved.
void specialise_in_place(IR& node, const NumericTypeEnv& env) {
  switch (node.kind()) {
    case IRKind::Op: {
      ir::OpNode& op = node.op();
      if (is_specialisable_operator(op)) return specialise_operator(op, env);
      if (op.opcode == IROpCode::OpLambda) return specialise_lambda(op);
      specialise_list(op.args, env);
      specialise_kwargs(op.kwargs, env);
      return;
    }
    case IRKind::List:
    case IRKind::Program:
    case IRKind::Tuple:
      specialise_list(node.list(), env);
      return;
    case IRKind::Call: {
      ir::CallNode& call = node.call();
      specialise_in_place(call.func, env);
      specialise_list(call.args, env);
      specialise_kwargs(call.kwargs, env);
      return;
    }
    default:
      return;
  }
}

}  // namespace

bool is_specialisable_operator(const ir::OpNode& op) { return is_specialisable(op.opcode) && op.args.size() == 2; }

void specialise_operator_opcode(ir::OpNode& op, const NumericTypeEnv& env) {
  const IR& a = op.args[0];
  const IR& b = op.args[1];
  // Two literals are left for constant folding.
  if (is_numeric_literal(a) && is_numeric_literal(b)) return;
  auto ta = static_numeric_type(a, env);
  auto tb = static_numeric_type(b, env);
  if (ta && tb && *ta == *tb) {
    if (auto code = typed_opcode(op.opcode, *ta)) op.opcode = *code;
  }
}

NumericTypeEnv lambda_numeric_types(const ir::OpNode& lambda) {
  // A function sees only its own parameters' types, minus the names its body rebinds.
  NumericTypeEnv inner = parameter_numeric_types(lambda.args[0]);
  if (lambda.args.size() > 1 && !inner.empty()) {
    NameSet rebound;
    bound_names_in(lambda.args[1], rebound);
    for (const std::string& name : rebound) inner.erase(name);
  }
  return inner;
}

IR specialise_arithmetic(IR node, const NumericTypeEnv& env) {
  specialise_in_place(node, env);
  return node;
}

}  // namespace velmor::semantic
