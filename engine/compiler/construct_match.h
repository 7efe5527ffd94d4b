// The match construct, written once for both compilers (construct_ops.h). Per case, with the
// subject S on the stack:
//   DupTop; MatchPatternVM k; DupTop; JumpIfNone → no-match
//   [guard: DupTop; PushBlock 0; BindMatch 0; guard; PopBlock 0; JumpIfFalse → guard-fail]
//   BindMatch 0; PopTop; body; Jump → end
//   no-match (and guard-fail): PopTop, then the next case
// and after the last case PopTop; MatchFail "No matching pattern"; end:. The capture names of
// every case get their slots before the subject is compiled, so they come before any local the
// subject or a body declares.
//
// Dialect: kMatchBodyInline, a case body that is an OpBlock is compiled inline (no block marks)
// instead of as a block.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/compiler_core.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_flow.h"
#include "engine/compiler/construct_ops.h"
#include "engine/compiler/construct_patterns.h"

namespace velmor::engine::constructs {

// OpMatch: operands subject and cases, each case [pattern, guard or None, body]; a case with
// fewer than three parts is skipped.
template <class C>
StatusOf<C> compile_match(C& c, const NodesOf<C>& operands) {
  using vm::OpCode;
  auto& s = Ops<C>::state(c);
  if (operands.size() < 2) return fail<C>(CompileErrorKind::SyntaxError, msg::kRequiresArgs, "match", 2, operands.size());
  const auto& cases_node = operands[1];
  if (const ir::IR* ir_cases = Ops<C>::ir_node(cases_node)) {
    declare_ir_case_captures(s, *ir_cases);
  } else if (auto r = Ops<C>::declare_foreign_case_captures(c, cases_node); !r) {
    return r;
  }
  if (auto r = Ops<C>::compile_node(c, operands[0]); !r) return r;
  auto cases = Ops<C>::match_cases(cases_node);
  if (!cases) return pass(std::move(cases.error()));
  if (!*cases) return fail<C>(CompileErrorKind::TypeError, msg::kMatchCasesNotSequence);
  // A match no case takes is reported where the subject is, not at the last case compiled.
  const uint32_t subject_position = s.current_position;

  std::vector<uint64_t> to_end;
  for (const auto& element : **cases) {
    auto parts = Ops<C>::case_parts(node_of(element));
    if (!parts) return pass(std::move(parts.error()));
    if (!*parts || (*parts)->size() < 3) continue;
    const auto& pattern_node = node_of((**parts)[0]);
    const auto& guard = node_of((**parts)[1]);
    const auto& body = node_of((**parts)[2]);
    const bool guarded = !Ops<C>::is_none(guard);

    vm::emit(s, OpCode::DupTop);
    auto pattern = compile_case_pattern(c, pattern_node);
    if (!pattern) return pass(std::move(pattern.error()));
    if (!*pattern) return Ops<C>::unsupported_pattern(pattern_node);
    s.patterns.push_back(std::move(**pattern));
    vm::emit(s, OpCode::MatchPatternVM, static_cast<uint32_t>(s.patterns.size() - 1));
    vm::emit(s, OpCode::DupTop);
    const uint64_t no_match = vm::emit(s, OpCode::JumpIfNone);
    uint64_t guard_fail = 0;
    if (guarded) {
      vm::emit(s, OpCode::DupTop);
      vm::emit(s, OpCode::PushBlock, 0);
      vm::emit(s, OpCode::BindMatch);
      if (auto r = Ops<C>::compile_node(c, guard); !r) return r;
      vm::emit(s, OpCode::PopBlock, 0);
      guard_fail = vm::emit(s, OpCode::JumpIfFalse);
    }
    vm::emit(s, OpCode::BindMatch);
    vm::emit(s, OpCode::PopTop);
    auto compiled = Ops<C>::kMatchBodyInline ? compile_value_body(c, body) : compile_valued(c, body);
    if (!compiled) return compiled;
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
  vm::emit(s, OpCode::MatchFail, Ops<C>::text_constant(c, std::string(msg::kNoMatchingPattern)));
  for (uint64_t j : to_end) vm::patch_jump(s, j);
  return {};
}

}  // namespace velmor::engine::constructs
