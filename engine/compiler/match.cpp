// The match construct. Per case, with the subject S on the stack:
//   DupTop; MatchPatternVM k; DupTop; JumpIfNone → no-match
//   [guard: DupTop; PushBlock 0; BindMatch 0; guard; PopBlock 0; JumpIfFalse → guard-fail]
//   BindMatch 0; PopTop; body; Jump → end
//   no-match (and guard-fail): PopTop, then the next case
// and after the last case PopTop; MatchFail "No matching pattern"; end:.
#include "engine/compiler/match.h"

#include <gmp.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/ir/ir_debug_text.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/control_flow.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/pure_builders.h"
#include "engine/pure_cells.h"

namespace velmor::engine {

namespace match_detail {

using ir::IRKind;
using vm::OpCode;

// -n for an Int, Float or BigInt literal n.
CompileResult<std::optional<PureConstant>> negated_literal(const ir::IR& n) {
  switch (n.kind()) {
    case IRKind::Int: {
      if (n.int_value() != INT64_MIN) return PureConstant::adopt(pure_value_from_int(-n.int_value()));
      mpz_t z;
      mpz_init_set_si(z, INT64_MIN);
      mpz_neg(z, z);
      PureValue v = make_bigint(z);
      mpz_clear(z);
      return PureConstant::adopt(v);
    }
    case IRKind::Float:
      return pure_literal_constant(ir::make_float(-n.float_value()));
    case IRKind::BigInt: {
      auto positive = pure_literal_constant(n);
      if (!positive) return tl::unexpected(std::move(positive.error()));
      mpz_t z;
      mpz_init_set(z, positive->get().as_bigint()->value);
      mpz_neg(z, z);
      PureValue v = make_bigint(z);
      mpz_clear(z);
      return PureConstant::adopt(v);
    }
    default:
      return std::optional<PureConstant>();
  }
}

// The constant of a literal pattern. Every literal kind is matched by its value; a negated
// number too (no source form means the positive number). Any other expression cannot be known
// at compile time and is refused (it would otherwise match nil, silently).
CompileResult<PureConstant> literal_pattern_value(const ir::IR& v) {
  if (is_literal_node(v)) return pure_literal_constant(v);
  if (shapes::is_op(v, ir::IROpCode::Neg) && v.op().args.size() == 1) {
    auto negated = negated_literal(v.op().args[0]);
    if (!negated) return tl::unexpected(std::move(negated.error()));
    if (*negated) return std::move(**negated);
  }
  return compile_error(CompileErrorKind::SyntaxError, msg::kUnsupportedLiteralPattern, ir::ir_debug_text(v));
}

}  // namespace match_detail

CompileResult<std::optional<PurePattern>> compile_match_pattern(PureCompiler& c, const ir::IR& node) {
  using ir::IRKind;
  using Result = std::optional<PurePattern>;
  if (auto r = check_nesting(c); !r) return tl::unexpected(std::move(r.error()));
  NestingGuard guard(c);
  auto& s = c.state;
  switch (node.kind()) {
    case IRKind::PatternLiteral: {
      auto value = match_detail::literal_pattern_value(node.pattern_literal());
      if (!value) return tl::unexpected(std::move(value.error()));
      return Result(PurePattern::literal_of(std::move(*value)));
    }
    case IRKind::PatternVar:
      if (node.text() == "_") return Result(PurePattern::wildcard());
      return Result(PurePattern::capture(vm::declare_local(s, node.text())));
    case IRKind::PatternWildcard:
      return Result(PurePattern::wildcard());
    case IRKind::PatternOr:
    case IRKind::PatternTuple: {
      std::vector<PurePattern> items;
      items.reserve(node.list().size());
      for (const ir::IR& item : node.list()) {
        if (node.is(IRKind::PatternTuple) && shapes::is_star_pair(item) && item.list()[1].is(IRKind::String)) {
          const std::string& name = item.list()[1].text();
          const int64_t slot = name.empty() || name == "_" ? -1 : static_cast<int64_t>(vm::declare_local(s, name));
          items.push_back(PurePattern::star(slot));
          continue;
        }
        auto inner = compile_match_pattern(c, item);
        if (!inner) return tl::unexpected(std::move(inner.error()));
        if (!*inner) return Result();
        items.push_back(std::move(**inner));
      }
      return Result(node.is(IRKind::PatternOr) ? PurePattern::or_of(std::move(items))
                                                : PurePattern::tuple_of(std::move(items)));
    }
    case IRKind::PatternStruct: {
      const ir::PatternStructNode& p = node.pattern_struct();
      std::vector<std::pair<std::string, uint64_t>> fields;
      fields.reserve(p.fields.size());
      for (const std::string& field : p.fields) fields.emplace_back(field, vm::declare_local(s, field));
      return Result(PurePattern::struct_of(p.name, std::move(fields), p.variant));
    }
    case IRKind::PatternEnum: {
      const ir::PatternEnumNode& p = node.pattern_enum();
      return Result(PurePattern::enum_of(p.enum_name, p.variant_name));
    }
    default:
      return Result();
  }
}

void predeclare_captures(PureCompiler& c, const ir::IR& root) {
  auto& s = c.state;
  auto declare = [&](const std::string& name) {
    if (name == "_") return;
    if (vm::has_local_name(s, name)) return;
    vm::declare_local(s, name);
  };
  // In pattern order, with a work list: patterns may nest deeper than recursion should go.
  std::vector<const ir::IR*> work{&root};
  while (!work.empty()) {
    const ir::IR& node = *work.back();
    work.pop_back();
    switch (node.kind()) {
      case ir::IRKind::PatternOr:
      case ir::IRKind::PatternTuple:
        for (auto it = node.list().rbegin(); it != node.list().rend(); ++it) work.push_back(&*it);
        break;
      case ir::IRKind::PatternVar:
        declare(node.text());
        break;
      case ir::IRKind::PatternStruct:
        for (const std::string& field : node.pattern_struct().fields) declare(field);
        break;
      default:
        break;
    }
  }
}

CompileStatus pure_compile_match(PureCompiler& c, const ir::NodeList& operands) {
  using vm::OpCode;
  auto& s = c.state;
  if (auto r = shapes::require_args("match", 2, operands.size()); !r) return r;
  const ir::NodeList* cases = shapes::list_or_tuple(operands[1]);
  if (cases)
    for (const ir::IR& entry : *cases)
      if (entry.is(ir::IRKind::Tuple) && !entry.list().empty()) predeclare_captures(c, entry.list()[0]);
  if (auto r = pure_compile_node(c, operands[0]); !r) return r;
  if (!cases) return compile_error(CompileErrorKind::TypeError, msg::kMatchCasesNotSequence);
  // A match no case takes is reported where the subject is, not at the last case compiled.
  const uint32_t subject_position = s.current_position;

  std::vector<uint64_t> to_end;
  for (const ir::IR& entry : *cases) {
    const ir::NodeList* parts = shapes::list_or_tuple(entry);
    if (!parts || parts->size() < 3) continue;
    const ir::IR& pattern_node = (*parts)[0];
    const ir::IR& guard = (*parts)[1];
    const bool guarded = !guard.is(ir::IRKind::None);

    vm::emit(s, OpCode::DupTop);
    auto pattern = compile_match_pattern(c, pattern_node);
    if (!pattern) return tl::unexpected(std::move(pattern.error()));
    if (!*pattern)
      return compile_error(CompileErrorKind::NotImplemented, msg::kUnsupportedMatchPattern,
                           ir::ir_debug_text(pattern_node));
    s.patterns.push_back(std::move(**pattern));
    vm::emit(s, OpCode::MatchPatternVM, static_cast<uint32_t>(s.patterns.size() - 1));
    vm::emit(s, OpCode::DupTop);
    const uint64_t no_match = vm::emit(s, OpCode::JumpIfNone);
    uint64_t guard_fail = 0;
    if (guarded) {
      vm::emit(s, OpCode::DupTop);
      vm::emit(s, OpCode::PushBlock, 0);
      vm::emit(s, OpCode::BindMatch);
      if (auto r = pure_compile_node(c, guard); !r) return r;
      vm::emit(s, OpCode::PopBlock, 0);
      guard_fail = vm::emit(s, OpCode::JumpIfFalse);
    }
    vm::emit(s, OpCode::BindMatch);
    vm::emit(s, OpCode::PopTop);
    if (auto r = compile_value_body(c, (*parts)[2]); !r) return r;
    to_end.push_back(vm::emit(s, OpCode::Jump));
    if (!guarded) {
      vm::patch_jump(s, no_match);
      vm::emit(s, OpCode::PopTop);
    } else {
      vm::patch_jump(s, guard_fail);
      vm::emit(s, OpCode::PopTop);
      const uint64_t to_next = vm::emit(s, OpCode::Jump);
      vm::patch_jump(s, no_match);
      vm::emit(s, OpCode::PopTop);
      vm::patch_jump(s, to_next);
    }
  }
  s.current_position = subject_position;
  vm::emit(s, OpCode::PopTop);
  vm::emit(s, OpCode::MatchFail, pure_str_constant(c, msg::kNoMatchingPattern));
  for (uint64_t j : to_end) vm::patch_jump(s, j);
  return {};
}

}  // namespace velmor::engine
