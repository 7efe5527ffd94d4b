// constant_folding: the second pass. Operators whose operands are all literals are evaluated at
// analysis time with the runtime's own numeric rules, bottom-up, so nested constant expressions
// fold from the inside out. Every case that could fail, overflow, lose precision or depend on
// other rules keeps its node, so the runtime produces the result or the error with the program's
// source position. Texts are capped (kMaxFoldedStringBytes): folding runs before dead code is
// removed and every pass iteration copies the tree.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include "core/semantic/passes/literal_truthiness.h"
#include "core/semantic/passes/map_ir_children.h"
#include "core/semantic/passes/passes.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

constexpr std::int64_t kIntMin = std::numeric_limits<std::int64_t>::min();
// Integers up to this magnitude convert to a double exactly, so a folded double operation (a
// true division of two integers included) is the correctly rounded result the runtime computes.
// Larger integers are left to the runtime, which rounds them and raises OverflowError where
// Python does.
constexpr std::int64_t kExactDoubleLimit = std::int64_t{1} << 53;
// Int ** Int folds only up to this exponent; larger powers are left to the runtime.
constexpr std::int64_t kMaxFoldedExponent = 20;

// An Int or Float operand (Bool is not a number here).
struct Number {
  bool is_int;
  std::int64_t i;
  double f;
};

std::optional<Number> as_number(const IR& node) {
  if (node.is(IRKind::Int)) return Number{true, node.int_value(), 0.0};
  if (node.is(IRKind::Float)) return Number{false, 0, node.float_value()};
  return std::nullopt;
}

std::optional<double> as_exact_double(const Number& n) {
  if (!n.is_int) return n.f;
  if (n.i < -kExactDoubleLimit || n.i > kExactDoubleLimit) return std::nullopt;
  return static_cast<double>(n.i);
}

// Both operands as doubles for an operation with at least one Float (or forced, for true
// division); nothing when an Int operand does not convert exactly.
std::optional<std::pair<double, double>> as_double_pair(const Number& a, const Number& b) {
  auto x = as_exact_double(a);
  auto y = as_exact_double(b);
  if (!x || !y) return std::nullopt;
  return std::make_pair(*x, *y);
}

std::optional<std::int64_t> checked_power(std::int64_t base, std::int64_t exponent) {
  std::int64_t result = 1;
  while (exponent > 0) {
    if (exponent & 1) {
      if (__builtin_mul_overflow(result, base, &result)) return std::nullopt;
    }
    exponent >>= 1;
    if (exponent > 0 && __builtin_mul_overflow(base, base, &base)) return std::nullopt;
  }
  return result;
}

std::optional<IR> fold_text(std::string text) {
  if (text.size() > kMaxFoldedStringBytes) return std::nullopt;
  return ir::make_string(std::move(text));
}

std::optional<IR> fold_repeat(const std::string& text, std::int64_t count) {
  if (count < 0) return std::nullopt;
  if (count == 0 || text.empty()) return ir::make_string(std::string());
  if (text.size() > kMaxFoldedStringBytes / static_cast<std::uint64_t>(count)) return std::nullopt;
  std::string out;
  out.reserve(text.size() * static_cast<std::size_t>(count));
  for (std::int64_t k = 0; k < count; ++k) out += text;
  return ir::make_string(std::move(out));
}

// The runtime computes a negative finite base to a finite non-integer power as a complex number;
// the C library gives NaN, or a real infinity for an infinite base.
bool pow_goes_complex(double base, double exponent) {
  return base < 0 && std::isfinite(exponent) && exponent != std::trunc(exponent);
}

std::optional<IR> fold_float_pow(double base, double exponent) {
  if (pow_goes_complex(base, exponent)) return std::nullopt;
  double r = std::pow(base, exponent);
  if (std::isnan(r) && !std::isnan(base) && !std::isnan(exponent)) return std::nullopt;
  return ir::make_float(r);
}

std::optional<IR> fold_pow(const Number& a, const Number& b) {
  if (a.is_int && b.is_int) {
    if (b.i < 0) return ir::make_float(std::pow(static_cast<double>(a.i), static_cast<double>(b.i)));
    if (b.i == 0) return ir::make_int(1);
    if (b.i > kMaxFoldedExponent) return std::nullopt;
    auto r = checked_power(a.i, b.i);
    if (!r) return std::nullopt;
    return ir::make_int(*r);
  }
  double base = a.is_int ? static_cast<double>(a.i) : a.f;
  double exponent = b.is_int ? static_cast<double>(b.i) : b.f;
  return fold_float_pow(base, exponent);
}

std::optional<IR> fold_int_arith(IROpCode code, std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  switch (code) {
    case IROpCode::Add:
      if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
      return ir::make_int(r);
    case IROpCode::Sub:
      if (__builtin_sub_overflow(a, b, &r)) return std::nullopt;
      return ir::make_int(r);
    case IROpCode::Mul:
      if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
      return ir::make_int(r);
    case IROpCode::FloorDiv:
    case IROpCode::Mod: {
      if (b == 0 || (a == kIntMin && b == -1)) return std::nullopt;
      std::int64_t q = a / b;
      std::int64_t m = a % b;
      // Round toward negative infinity: the remainder takes the divisor's sign.
      if (m != 0 && ((m < 0) != (b < 0))) {
        q -= 1;
        m += b;
      }
      return ir::make_int(code == IROpCode::FloorDiv ? q : m);
    }
    case IROpCode::BAnd: return ir::make_int(a & b);
    case IROpCode::BOr: return ir::make_int(a | b);
    case IROpCode::BXor: return ir::make_int(a ^ b);
    case IROpCode::LShift: {
      if (b < 0 || b > 63) return std::nullopt;
      r = static_cast<std::int64_t>(static_cast<std::uint64_t>(a) << b);
      if ((r >> b) != a) return std::nullopt;  // bits or the sign were lost
      return ir::make_int(r);
    }
    case IROpCode::RShift:
      if (b < 0 || b > 63) return std::nullopt;
      return ir::make_int(a >> b);
    default: return std::nullopt;
  }
}

std::optional<IR> fold_float_arith(IROpCode code, double a, double b) {
  switch (code) {
    case IROpCode::Add: return ir::make_float(a + b);
    case IROpCode::Sub: return ir::make_float(a - b);
    case IROpCode::Mul: return ir::make_float(a * b);
    case IROpCode::FloorDiv:
      if (b == 0.0) return std::nullopt;
      return ir::make_float(std::floor(a / b));
    case IROpCode::Mod:
      if (b == 0.0) return std::nullopt;
      return ir::make_float(a - b * std::floor(a / b));
    default: return std::nullopt;
  }
}

template <class T>
bool compare_values(IROpCode code, const T& a, const T& b) {
  switch (code) {
    case IROpCode::Eq: return a == b;
    case IROpCode::Ne: return a != b;
    case IROpCode::Lt: return a < b;
    case IROpCode::Le: return a <= b;
    case IROpCode::Gt: return a > b;
    default: return a >= b;  // Ge
  }
}

bool is_comparison(IROpCode code) {
  return code == IROpCode::Eq || code == IROpCode::Ne || code == IROpCode::Lt || code == IROpCode::Le ||
         code == IROpCode::Gt || code == IROpCode::Ge;
}

std::optional<IR> fold_comparison(IROpCode code, const IR& a, const IR& b) {
  if (a.is(IRKind::String) && b.is(IRKind::String)) {
    // std::string compares bytes as unsigned, which is code-point order for UTF-8.
    return ir::make_bool(compare_values(code, a.text(), b.text()));
  }
  if (a.is(IRKind::Bool) && b.is(IRKind::Bool)) return ir::make_bool(compare_values(code, a.bool_value(), b.bool_value()));
  auto x = as_number(a);
  auto y = as_number(b);
  if (!x || !y) return std::nullopt;
  if (x->is_int && y->is_int) return ir::make_bool(compare_values(code, x->i, y->i));
  auto pair = as_double_pair(*x, *y);
  if (!pair || std::isnan(pair->first) || std::isnan(pair->second)) return std::nullopt;
  return ir::make_bool(compare_values(code, pair->first, pair->second));
}

std::optional<IR> fold_binary(IROpCode code, const IR& a, const IR& b) {
  if (is_comparison(code)) return fold_comparison(code, a, b);
  if (code == IROpCode::And || code == IROpCode::Or) {
    auto x = literal_truthiness(a);
    auto y = literal_truthiness(b);
    if (!x || !y) return std::nullopt;
    return ir::make_bool(code == IROpCode::And ? (*x && *y) : (*x || *y));
  }
  if (code == IROpCode::Add && a.is(IRKind::String) && b.is(IRKind::String)) {
    if (a.text().size() + b.text().size() > kMaxFoldedStringBytes) return std::nullopt;
    return fold_text(a.text() + b.text());
  }
  if (code == IROpCode::Mul) {
    if (a.is(IRKind::String) && b.is(IRKind::Int)) return fold_repeat(a.text(), b.int_value());
    if (a.is(IRKind::Int) && b.is(IRKind::String)) return fold_repeat(b.text(), a.int_value());
  }
  auto x = as_number(a);
  auto y = as_number(b);
  if (!x || !y) return std::nullopt;
  switch (code) {
    case IROpCode::Pow: return fold_pow(*x, *y);
    case IROpCode::Div:
    case IROpCode::TrueDiv: {
      auto pair = as_double_pair(*x, *y);
      if (!pair || pair->second == 0.0) return std::nullopt;
      return ir::make_float(pair->first / pair->second);
    }
    case IROpCode::BAnd:
    case IROpCode::BOr:
    case IROpCode::BXor:
    case IROpCode::LShift:
    case IROpCode::RShift:
      if (!x->is_int || !y->is_int) return std::nullopt;
      return fold_int_arith(code, x->i, y->i);
    case IROpCode::Add:
    case IROpCode::Sub:
    case IROpCode::Mul:
    case IROpCode::FloorDiv:
    case IROpCode::Mod: {
      if (x->is_int && y->is_int) return fold_int_arith(code, x->i, y->i);
      auto pair = as_double_pair(*x, *y);
      if (!pair) return std::nullopt;
      return fold_float_arith(code, pair->first, pair->second);
    }
    default: return std::nullopt;
  }
}

std::optional<IR> fold_unary(IROpCode code, IR& operand) {
  switch (code) {
    case IROpCode::Pos: return std::move(operand);
    case IROpCode::Not: {
      auto truth = literal_truthiness(operand);
      if (!truth) return std::nullopt;
      return ir::make_bool(!*truth);
    }
    case IROpCode::Neg:
      if (operand.is(IRKind::Int)) {
        if (operand.int_value() == kIntMin) return std::nullopt;
        return ir::make_int(-operand.int_value());
      }
      if (operand.is(IRKind::Float)) {
        // Flip the sign bit itself, so zeros and NaNs change sign too.
        std::uint64_t bits = std::bit_cast<std::uint64_t>(operand.float_value()) ^ (std::uint64_t{1} << 63);
        return ir::make_float(std::bit_cast<double>(bits));
      }
      return std::nullopt;
    case IROpCode::BNot:
      if (operand.is(IRKind::Int)) return ir::make_int(~operand.int_value());
      return std::nullopt;
    default: return std::nullopt;
  }
}

bool is_unary(IROpCode code) {
  return code == IROpCode::Neg || code == IROpCode::Pos || code == IROpCode::Not || code == IROpCode::BNot;
}

[[gnu::noinline]] void fold_rules(IR& node) {
  if (!node.is(IRKind::Op)) return;
  ir::OpNode& op = node.op();
  for (const IR& arg : op.args) {
    if (!is_literal(arg)) return;
  }
  std::optional<IR> folded;
  if (is_unary(op.opcode)) {
    if (op.args.size() != 1) return;
    folded = fold_unary(op.opcode, op.args[0]);
  } else {
    if (op.args.size() < 2) return;
    folded = fold_binary(op.opcode, op.args[0], op.args[1]);
  }
  if (!folded) return;
  note_rewrite();
  node = std::move(*folded);
}

}  // namespace

bool constant_folding_may_rewrite(const IR& node) {
  if (!node.is(IRKind::Op)) return false;
  const ir::OpNode& op = node.op();
  for (const IR& arg : op.args) {
    if (!is_literal(arg)) return false;
  }
  if (is_unary(op.opcode)) {
    if (op.args.size() != 1) return false;
    const IR& operand = op.args[0];
    switch (op.opcode) {
      case IROpCode::Pos: return true;
      case IROpCode::Not: return literal_truthiness(operand).has_value();
      case IROpCode::Neg:
        return operand.is(IRKind::Float) || (operand.is(IRKind::Int) && operand.int_value() != kIntMin);
      default: return operand.is(IRKind::Int);  // BNot
    }
  }
  return op.args.size() >= 2 && fold_binary(op.opcode, op.args[0], op.args[1]).has_value();
}

IR ConstantFoldingPass::run(IR tree) const { return edit_bottom_up<fold_rules, IRKind::Op>(std::move(tree)); }

}  // namespace velmor::semantic
