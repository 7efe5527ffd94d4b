// The moved loads (core/vm/local_moves.h): a liveness walk over the code's blocks, then a
// forward walk of the moves themselves to the name reads they would show. Every step is a walk
// over the code or over its blocks, repeated at most kMaxLivenessRounds times.
#include "core/vm/local_moves.h"

#include <algorithm>

#include "core/vm/instruction_args.h"

namespace velmor::vm {
namespace {

// Code with any of these gets no moved load (see the header).
bool reads_locals_otherwise(OpCode op, uint32_t arg) {
  switch (op) {
    case OpCode::MakeFunction:
    case OpCode::PatchClosure:
    case OpCode::Locals:
    case OpCode::Halt:
    case OpCode::MatchPattern:
    case OpCode::MatchPatternVM:
    case OpCode::MatchAssignPatternVM:
    case OpCode::BindMatch:
    case OpCode::MatchFail:
    case OpCode::Break:
    case OpCode::Continue:
      return true;
    case OpCode::PushBlock:
      return (arg & args::kPushBlockModuleLevel) != 0;
    case OpCode::PopBlock:
      return arg == args::kPopBlockModuleLevel;
    default:
      return false;
  }
}

// The instruction's jump target, when it has one; `none` otherwise.
uint64_t jump_target(const Instruction& ins, uint64_t k, uint64_t none) {
  switch (opcode_flow(ins.op)) {
    case Flow::Jump:
    case Flow::Branch:
      return ins.arg;
    case Flow::RangeHead:
      return k + (ins.arg & args::kForRangeIntOffsetMask);
    case Flow::RangeStep:
      return ins.arg & args::kForRangeStepTargetMask;
    case Flow::Next:
    case Flow::End:
      break;
  }
  return none;
}

// One bit per tracked local, `words` words per set, the sets of all blocks side by side.
class LocalSets {
 public:
  LocalSets(std::size_t count, std::size_t words) : words_(words), bits_(count * words, 0) {}
  uint64_t* at(std::size_t set) { return bits_.data() + set * words_; }

 private:
  std::size_t words_;
  std::vector<uint64_t> bits_;
};

inline bool test_bit(const uint64_t* s, uint64_t k) { return (s[k >> 6] >> (k & 63)) & 1; }
inline void set_bit(uint64_t* s, uint64_t k) { s[k >> 6] |= uint64_t{1} << (k & 63); }
inline void clear_bit(uint64_t* s, uint64_t k) { s[k >> 6] &= ~(uint64_t{1} << (k & 63)); }

// Whether the local loaded at `at` is stored again by a one-item list added to it
// (`xs = xs + [x]`): the first store of it in the next kMaxStoreBackScan instructions of the same
// straight run comes right after such a sum. Left as a plain load, the local still holds the list
// as the sum's fused step finds it, which appends the item where it is; moved, the list would be
// copied into a new one at every step. (A str or list sum of any other shape grows a moved
// operand where it is as well: only the local is nil meanwhile.)
bool stored_back_from_sum(const std::vector<Instruction>& code, std::size_t at, std::size_t end) {
  const uint32_t slot = code[at].arg;
  for (std::size_t k = at + 1; k < end && k <= at + kMaxStoreBackScan; ++k) {
    if (code[k].op != OpCode::StoreLocal || code[k].arg != slot) continue;
    return code[k - 1].op == OpCode::Add && k >= at + 3 && code[k - 2].op == OpCode::BuildList &&
           code[k - 2].arg == 1;
  }
  return false;
}

}  // namespace

void mark_local_moves(const std::vector<Instruction>& code, std::vector<Instruction>& run, uint64_t nlocals) {
  const std::size_t n = code.size();
  const std::size_t tracked = static_cast<std::size_t>(std::min<uint64_t>(nlocals, kMaxMovedLocals));
  if (n == 0 || tracked == 0 || run.size() != n) return;
  for (const Instruction& ins : code)
    if (reads_locals_otherwise(ins.op, ins.arg)) return;
  const std::size_t words = (tracked + 63) / 64;

  // The blocks: a leader at the start, at every jump target and after every jump or end.
  std::vector<uint32_t> block_of(n + 1, 0);
  std::vector<uint8_t> leader(n + 1, 0);
  leader[0] = 1;
  for (std::size_t k = 0; k < n; ++k) {
    const Flow flow = opcode_flow(code[k].op);
    if (flow == Flow::Next) continue;
    if (const uint64_t t = jump_target(code[k], k, n); t < n) leader[t] = 1;
    leader[k + 1] = 1;
  }
  std::vector<uint32_t> starts;
  for (std::size_t k = 0; k < n; ++k) {
    if (leader[k]) starts.push_back(static_cast<uint32_t>(k));
    block_of[k] = static_cast<uint32_t>(starts.size() - 1);
  }
  const std::size_t blocks = starts.size();
  starts.push_back(static_cast<uint32_t>(n));
  const auto none = static_cast<uint32_t>(blocks);
  // Up to two successors a block (`none` for none): the next block and the jump's.
  std::vector<uint32_t> succ(2 * blocks, none);
  std::vector<uint8_t> handler_block(blocks, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t last = starts[b + 1] - 1;
    const Instruction ins = code[last];
    const Flow flow = opcode_flow(ins.op);
    if (flow != Flow::Jump && flow != Flow::End && last + 1 < n) succ[2 * b] = block_of[last + 1];
    if (const uint64_t t = jump_target(ins, last, n); t < n) succ[2 * b + 1] = block_of[t];
    if ((ins.op == OpCode::SetupExcept || ins.op == OpCode::SetupFinally) && ins.arg < n)
      handler_block[block_of[ins.arg]] = 1;
  }

  // The instruction's effect on the live set, walking backward; `def` (when given) collects
  // what it overwrites before any read of the block.
  auto step_back = [&](const Instruction& ins, uint64_t* live, uint64_t* def) {
    switch (ins.op) {
      case OpCode::LoadLocal:
        if (ins.arg < tracked) set_bit(live, ins.arg);
        break;
      case OpCode::StoreLocal:
        if (ins.arg < tracked) {
          clear_bit(live, ins.arg);
          if (def) set_bit(def, ins.arg);
        }
        break;
      case OpCode::PushBlock:
        for (std::size_t k = ins.arg & args::kPushBlockSlotMask; k < tracked; ++k) set_bit(live, k);
        break;
      case OpCode::ForRangeInt: {
        const args::ForRangeIntArg a = args::decode_for_range_int(ins.arg);
        if (a.var_slot < tracked) set_bit(live, a.var_slot);
        if (a.stop_slot < tracked) set_bit(live, a.stop_slot);
        break;
      }
      case OpCode::ForRangeStep: {
        const args::ForRangeStepArg a = args::decode_for_range_step(ins.arg);
        if (a.var_slot < tracked) set_bit(live, a.var_slot);
        break;
      }
      default:
        break;
    }
  };

  LocalSets use(blocks, words), def(blocks, words), live_in(blocks + 1, words), live_out(blocks, words);
  for (std::size_t b = 0; b < blocks; ++b)
    for (std::size_t k = starts[b + 1]; k-- > starts[b];) step_back(code[k], use.at(b), def.at(b));
  bool settled = false;
  for (unsigned round = 0; round < kMaxLivenessRounds && !settled; ++round) {
    settled = true;
    for (std::size_t b = blocks; b-- > 0;) {
      uint64_t* out = live_out.at(b);
      const uint64_t* a = live_in.at(succ[2 * b]);
      const uint64_t* j = live_in.at(succ[2 * b + 1]);
      uint64_t* in = live_in.at(b);
      const uint64_t* u = use.at(b);
      const uint64_t* d = def.at(b);
      for (std::size_t w = 0; w < words; ++w) {
        out[w] = a[w] | j[w];
        const uint64_t now = u[w] | (out[w] & ~d[w]);
        if (now != in[w]) {
          in[w] = now;
          settled = false;
        }
      }
    }
  }
  if (!settled) return;

  // Live where a handler starts: never moved.
  std::vector<uint64_t> held(words, 0);
  for (std::size_t b = 0; b < blocks; ++b)
    if (handler_block[b])
      for (std::size_t w = 0; w < words; ++w) held[w] |= live_in.at(b)[w];

  // The loads that are last uses, with what stands in their way.
  std::vector<uint8_t> moves(n, 0);
  bool any = false;
  std::vector<uint64_t> live(words);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::copy_n(live_out.at(b), words, live.begin());
    for (std::size_t k = starts[b + 1]; k-- > starts[b];) {
      const Instruction ins = code[k];
      if (ins.op == OpCode::LoadLocal && ins.arg < tracked && run[k].op == OpCode::LoadLocal &&
          !test_bit(live.data(), ins.arg) && !test_bit(held.data(), ins.arg) &&
          !stored_back_from_sum(code, k, starts[b + 1])) {
        moves[k] = 1;
        any = true;
      }
      step_back(ins, live.data(), nullptr);
    }
  }
  if (!any) return;

  // Forward: the locals that may have been moved and not stored since. Where a name is read,
  // none of them is moved anywhere (the JIT's own name reads at a loop's entry drop their
  // errors). A handler may start after any move.
  auto name_read = [&](std::size_t k) { return code[k].op == OpCode::LoadScope || code[k].op == OpCode::LoadGlobal; };
  auto step_forward = [&](std::size_t k, uint64_t* moved) {
    const Instruction ins = code[k];
    if (moves[k]) set_bit(moved, ins.arg);
    else if (ins.op == OpCode::StoreLocal && ins.arg < tracked) clear_bit(moved, ins.arg);
  };
  LocalSets moved_in(blocks + 1, words);
  for (std::size_t b = 0; b < blocks; ++b)
    if (handler_block[b]) std::fill_n(moved_in.at(b), words, ~uint64_t{0});
  std::vector<uint64_t> moved(words);
  settled = false;
  for (unsigned round = 0; round < kMaxLivenessRounds && !settled; ++round) {
    settled = true;
    for (std::size_t b = 0; b < blocks; ++b) {
      std::copy_n(moved_in.at(b), words, moved.begin());
      for (std::size_t k = starts[b]; k < starts[b + 1]; ++k) step_forward(k, moved.data());
      for (const uint32_t s : {succ[2 * b], succ[2 * b + 1]}) {
        if (s == none) continue;
        uint64_t* in = moved_in.at(s);
        for (std::size_t w = 0; w < words; ++w)
          if ((in[w] | moved[w]) != in[w]) {
            in[w] |= moved[w];
            settled = false;
          }
      }
    }
  }
  if (!settled) return;
  std::vector<uint64_t> shown(words, 0);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::copy_n(moved_in.at(b), words, moved.begin());
    for (std::size_t k = starts[b]; k < starts[b + 1]; ++k) {
      if (name_read(k))
        for (std::size_t w = 0; w < words; ++w) shown[w] |= moved[w];
      step_forward(k, moved.data());
    }
  }
  for (std::size_t k = 0; k < n; ++k)
    if (moves[k] && !test_bit(shown.data(), code[k].arg)) run[k].op = kMoveLocalOp;
}

}  // namespace velmor::vm
