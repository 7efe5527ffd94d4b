// Entering compiled loops. At a loop header (the backward Jump of a while loop, a counting
// loop's ForRangeInt while its test holds) the dispatch loop asks whether the JIT state holds
// code for the loop; when it does and every recorded condition still holds (slot kinds,
// function values, scope values, the integer constants the code relies on), the frame's slots
// are copied into a slot array, the code runs under the JIT mutex, and the written slots come
// back into the frame. Compiled code always leaves with the slots of the start of the pass it
// was in, so the interpreter resumes at the header with nothing of that pass done.
//
// Runs on the loop's thread with the interpreter lock held.
#pragma once

#include <cstdint>
#include <string>

#include "core/vm/adaptive_forms.h"
#include "runtime/frames/frame.h"
#include "runtime/host/host_ops.h"
#include "runtime/vm/vm.h"

namespace velmor::vm {

// A while loop's backward Jump to `header`: runs the compiled loop when there is one; true when
// it ran (the frame's locals were updated and interpretation goes on at the header).
[[gnu::cold]] bool jit_enter_while_loop(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header);
// A counting loop's ForRangeInt at `header` whose test holds: true when compiled code ran and
// the header must run again (it is then interpreted for one pass).
[[gnu::cold]] bool jit_enter_for_range_loop(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header);
// The quiet forms of a loop head (JitQuietHeads): a head the JIT has nothing more to do at
// runs as it does with the JIT off, with no test at all, until jit_unsettle puts it back.
inline constexpr OpCode kJumpBackQuietOp = adaptive_opcode(AdaptiveForm::JumpBackQuiet);
inline constexpr OpCode kForRangeIntQuietOp = adaptive_opcode(AdaptiveForm::ForRangeIntQuiet);
// Whether the quiet marks of `code` say the JIT has nothing to do at its loop head `header`:
// one compare for a code object whose every head settled, and a second for each head that
// settled in it (in its place among the code's one-head marks). The test the JIT-on dispatch
// loop makes at a head not yet in its quiet form (the list of those is full, or the head
// settled in another code's loop); the rest of the head's hook (jit_while_head,
// jit_counting_head) is out of line, so that the loop's two builds differ only by that test and
// a call on its cold edge.
inline bool jit_head_quiet(const VM& vm, const CodeObject* code, uint64_t header) {
  return code->jit_quiet.heads_quiet(vm.jit_quiet_stamp) || code->jit_quiet.head_quiet(vm.jit_quiet_stamp, header);
}
// Whether the callee of a Call of `argc` arguments is Velmor code (a function word or a closure
// cell), the only callees the JIT's call hook and the direct entry look at.
inline bool calls_velmor_code(const OperandStack& stack, uint32_t argc) {
  if (stack.size() < std::size_t{argc} + 1) [[unlikely]]
    return true;  // the roads that follow report the short stack
  const Value word = stack.end()[-static_cast<std::ptrdiff_t>(argc) - 1];
  return word.is(Tag::Closure) || word.is(Tag::Function);
}
// Whether a Call of `argc` arguments has nothing for the call hook: the JIT is off, the callee
// is settled, or it is no Velmor function at all (the hook only looks at those). The dispatch
// loop then makes the call as it does with the JIT off.
inline bool jit_call_settled(const VM& vm, const OperandStack& stack, uint32_t argc) {
  if (stack.size() < std::size_t{argc} + 1) return false;
  const Value word = stack.end()[-static_cast<std::ptrdiff_t>(argc) - 1];
  const CodeObject* code = nullptr;
  if (word.is(Tag::Closure)) {
    const FuncSlot* slot = closure_of(word);
    code = slot ? slot->code.get() : nullptr;
  } else if (word.is(Tag::Function)) {
    const FunctionEntry* entry = vm.functions.find(word.index());
    code = entry ? entry->code.get() : nullptr;
  } else {
    return true;
  }
  if (code && code->jit_quiet.calls_quiet(vm.jit_quiet_stamp)) [[likely]]
    return true;
  return !vm.hooks.jit_enabled ||
         (code && vm.jit && vm.jit->settled.contains(code->serial.value(), jit::JitState::kSettledCall));
}
// The JIT's hooks at a loop head whose quiet marks did not answer, with the frame's `ip` and
// the VM's count current; the dispatch loop reads its observation switches again afterwards.
// Out of line but not cold (a cold function is made small, and a head that never settles runs
// its hook on every pass): the loop's own branch to them is marked unlikely.
// A while loop's backward Jump at `pc` to `header`: runs the compiled loop when there is one and
// counts or records the pass otherwise.
[[gnu::noinline]] void jit_while_head(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header,
                                     uint64_t pc);
// A counting loop's ForRangeInt at `header`, after its test (`ends` when the loop is finished):
// true when compiled code ran and the test must run again on the slots it left.
[[gnu::noinline]] bool jit_counting_head(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header,
                                        bool ends);
// A Call of `argc` arguments at `pc` whose callee is Velmor code that the direct entry did not
// take (its calls have no quiet mark, or the call needs the general road): the JIT's call hook
// unless the callee is settled. True when a compiled function gave the result.
[[gnu::noinline]] bool jit_code_call(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc,
                                    uint64_t pc);
// Puts the loop head at `site` of `code` (a backward Jump or a ForRangeInt), which the JIT has
// settled, in its quiet form.
void jit_quiet_head(VM& vm, const CodeRef& code, uint64_t site);
// Forgets the settled heads and callees (a recording starts, code is installed: every hook
// must run again): the set is emptied, every quiet mark made stale and every quiet form put back.
inline void jit_unsettle(VM& vm) {
  vm.jit_quiet_heads.restore();
  if (vm.jit) vm.jit->settled.clear();
  if (vm.jit_quiet_stamp != ~uint64_t{0}) vm.jit_quiet_stamp = jit::next_quiet_stamp();
}
// Whether this VM hands its traces to the compile worker now: not in trace mode (whose lines
// follow each compilation in order), nor with `VELMOR_JIT_BACKGROUND` off.
bool jit_compiles_in_background(const VM& vm);
// The constant of a LoadConst at `pc` is an integer (not a bool, which a trace reads as 0/1).
bool integer_constant_at(const CodeObject& code, uint64_t pc);
// Installs the code of the JIT state's finished background compilations.
void jit_collect_compiled(VM& vm);
// The dispatch loop's periodic poll: installs the code of finished background compilations,
// which makes every quiet mark stale. A head or callee whose code is on the way is left quiet
// meanwhile (it runs as with the JIT off, at full speed) and runs its hook again from here on.
inline void jit_poll_compiles(VM& vm) {
  if (vm.jit && vm.jit->has_finished_compiles() && !vm.hooks.jit_recording) [[unlikely]]
    jit_collect_compiled(vm);
}
// Whether the scope name `name`, as the frame's code reads it, holds the value word `word` now
// (compiled code checks the names it relied on when recorded).
bool scope_name_holds(VM& vm, Frame& frame, const host::HostHandle& host, const std::string& name, uint64_t word);

}  // namespace velmor::vm
