// The moved loads of the VM's own copy of the instructions (core/vm/run_bytecode.h). A LoadLocal
// that is its local's last use on every path on (the local is overwritten or the frame ends
// before anything reads it again) becomes kMoveLocalOp: the dispatch loop puts the local's word
// on the operand stack as it is and leaves the local nil, so the word changes hands without a
// reference taken for the stack and another dropped where the local is next overwritten or the
// frame is released (for a str, two visits to the object table fewer).
//
// The pass is a backward liveness walk over the code's blocks (one bit per local, the first
// kMaxMovedLocals locals only; no more than kMaxLivenessRounds sweeps, or nothing is marked),
// so it costs a bounded number of linear walks. It is conservative wherever a local may be read
// by anything but a LoadLocal:
//   - code that makes a closure, patches one, reads `locals()`, matches patterns or runs at
//     the top level (Halt: its locals are the module's names) gets no moved load at all;
//   - a PushBlock reads the slots it saves, a counting loop's head and step read their slots;
//   - a local live where any handler starts is never moved (a handler may be entered from
//     anywhere in its region);
//   - a local that may have been moved where a scope or global name is read is never moved:
//     the error for a name found nowhere offers the frame's bound locals as close names;
//   - a load whose local a one-item list added to it replaces (`xs = xs + [x]`) is left to the
//     sum, whose step appends where it is. (One whose local a call's result replaces,
//     `p = step(p)`, is moved: a record returned into the local is written into the old one,
//     which the callee's parameter then holds alone; runtime/vm/calls/tuple_return.h.)
// The steps that read a load's local in place (`len(x)`, a fused run) take a moved load as
// the plain one: the local keeps its word until its next store or the frame's end.
// A debugger, a trace hook, the profile or a JIT recording see the instructions as compiled
// (the dispatch loop's observed road): there the mark runs as the plain LoadLocal, so what an
// observer sees of the locals, and what the JIT's recorder reads, never changes. The mark comes
// after the adaptive forms, keeps its argument, and is never stored, shown or read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/vm/adaptive_forms.h"
#include "core/vm/opcode.h"

namespace velmor::vm {

inline constexpr OpCode kMoveLocalOp = static_cast<OpCode>(kFirstAdaptiveOp + kAdaptiveFormCount);
inline constexpr unsigned kMoveLocalMarkCount = 1;
static_assert(kFirstAdaptiveOp + kAdaptiveFormCount + kMoveLocalMarkCount - 1 <= 255,
              "the moved load must fit the opcode byte");

// The load a moved one stands for, to whatever reads instructions as compiled (the JIT's
// recorder, should a mark ever reach it); any other opcode as it is.
constexpr OpCode plain_load(OpCode op) { return op == kMoveLocalOp ? OpCode::LoadLocal : op; }

inline constexpr std::size_t kMaxMovedLocals = 256;
inline constexpr unsigned kMaxLivenessRounds = 24;
inline constexpr std::size_t kMaxStoreBackScan = 24;

// Marks the moved loads of `run`, the VM's copy of `code` (the same instructions at the same
// indices, other marks on some loads), of a body with `nlocals` locals: only loads that are
// still LoadLocal there. Marking twice changes nothing.
void mark_local_moves(const std::vector<Instruction>& code, std::vector<Instruction>& run, uint64_t nlocals);

}  // namespace velmor::vm
