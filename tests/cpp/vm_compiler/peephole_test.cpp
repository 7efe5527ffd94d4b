// The peephole pass, case by case: code in, code and line table out.
#include <gtest/gtest.h>

#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/instruction_args.h"
#include "core/vm/item_store_marks.h"
#include "core/vm/local_const_marks.h"
#include "core/vm/local_moves.h"
#include "core/vm/opcode.h"
#include "core/vm/peephole.h"

namespace velmor::vm {
namespace {

using Code = std::vector<Instruction>;
using Lines = std::vector<uint32_t>;

// The low 15 bits are left at zero so that a case can OR in its own exit offset, counted from the
// instruction itself: kRangeHead | 5 at index 0 leaves the loop at index 5.
constexpr uint32_t kRangeHead = (2u << 24) | (3u << 16) | 0x8000u;  // slot 2, stop 3, step <= 0
// The low 16 bits are free for the index of the loop's head, which is absolute, unlike the offset
// in the head. Compaction therefore has to correct the two in different ways.
constexpr uint32_t kRangeStep = (2u << 24) | (0xFEu << 16);          // slot 2, step -2

Instruction I(OpCode op, uint32_t arg = 0) { return {op, arg}; }

// One row of the table: the code and line table given to the pass, and what must come out. The
// expected code is the state after the read marks are put on, so a row may hold ItemOfLocal where
// the pass itself leaves LoadLocal.
struct PeepholeCase {
  const char* name;
  Code in;
  Lines lines_in;
  Code out;
  Lines lines_out;
};

// Lines in are 100 + index unless a case says otherwise, so kept entries show where they came from.
Lines numbered(size_t n) {
  Lines l;
  for (size_t i = 0; i < n; ++i) l.push_back(100 + static_cast<uint32_t>(i));
  return l;
}

// Puts one instruction on each line, so two listings are equal only when length, order, names and
// arguments agree, and a failed comparison prints readable code instead of raw structs.
std::string listing(const Code& code) {
  std::string s;
  for (const auto& i : code) s += format_instruction(i) + "\n";
  return s;
}

// Each row gives a name, the input with its lines, and the output with its lines. Since input
// lines are 100 + index, an output table of 100, 104 says that old instructions 0 and 4 survived.
// The rows with read marks expect no removal, so their line tables come back as they went in.
std::vector<PeepholeCase> cases() {
  using enum OpCode;
  return {
      {"empty", {}, {}, {}, {}},
      {"threading then unreachable",
       {I(Jump, 2), I(LoadConst, 0), I(Jump, 4), I(LoadConst, 1), I(Return)},
       numbered(5),
       // The first jump now lands right after itself but stays: step 2 ran before compaction.
       {I(Jump, 1), I(Return)},
       {100, 104}},
      {"self loop",
       {I(Jump, 1), I(Jump, 0)},
       numbered(2),
       {I(Jump, 0)},
       {101}},
      {"jump to end is retargeted to the new end",
       {I(LoadConst, 0), I(JumpIfFalse, 3), I(Jump, 5), I(Nop), I(LoadConst, 1)},
       numbered(5),
       {I(LoadConst, 0), I(JumpIfFalse, 3), I(Jump, 4), I(LoadConst, 1)},
       {100, 101, 102, 104}},
      {"last jump to end disappears",
       {I(LoadConst, 0), I(Jump, 2)},
       numbered(2),
       {I(LoadConst, 0)},
       {100}},
      {"code after terminals is unreachable",
       {I(LoadConst, 0), I(JumpIfTrue, 4), I(Raise, 1), I(LoadConst, 1), I(ResumeUnwind), I(Halt),
        I(Break), I(Exit), I(Continue), I(Return), I(PopTop)},
       numbered(11),
       {I(LoadConst, 0), I(JumpIfTrue, 3), I(Raise, 1), I(ResumeUnwind)},
       {100, 101, 102, 104}},
      {"handler reached through its SetupExcept target stays",
       {I(SetupExcept, 4), I(LoadConst, 0), I(PopHandler), I(Return), I(LoadException, 0), I(Return)},
       numbered(6),
       {I(SetupExcept, 4), I(LoadConst, 0), I(PopHandler), I(Return), I(LoadException, 0), I(Return)},
       numbered(6)},
      {"DupTop PopTop pair removed, lone DupTop kept",
       {I(LoadConst, 0), I(DupTop), I(PopTop), I(DupTop), I(StoreLocal, 0), I(PopTop), I(Halt)},
       numbered(7),
       {I(LoadConst, 0), I(DupTop), I(StoreLocal, 0), I(PopTop), I(Halt)},
       {100, 103, 104, 105, 106}},
      {"ForRangeInt offset shrinks, bit 15 and slots kept",
       {I(ForRangeInt, kRangeHead | 5), I(Nop), I(DupTop), I(PopTop), I(ForRangeStep, kRangeStep | 0),
        I(LoadConst, 0), I(Halt)},
       numbered(7),
       {I(ForRangeInt, kRangeHead | 2), I(ForRangeStep, kRangeStep | 0), I(LoadConst, 0), I(Halt)},
       {100, 104, 105, 106}},
      {"ForRangeStep head index follows the head",
       {I(Nop), I(ForRangeInt, kRangeHead | 3), I(Nop), I(ForRangeStep, kRangeStep | 1), I(Halt)},
       numbered(5),
       {I(ForRangeInt, kRangeHead | 2), I(ForRangeStep, kRangeStep | 0), I(Halt)},
       {101, 103, 104}},
      {"short line table gives 0",
       {I(LoadConst, 0), I(PopTop), I(LoadConst, 1), I(Halt)},
       {7},
       {I(LoadConst, 0), I(PopTop), I(LoadConst, 1), I(Halt)},
       {7, 0, 0, 0}},
      {"conditional jumps are not threaded through",
       {I(LoadConst, 0), I(JumpIfFalse, 3), I(Halt), I(Jump, 5), I(LoadConst, 1), I(Halt)},
       numbered(6),
       {I(LoadConst, 0), I(JumpIfFalse, 3), I(Halt), I(Jump, 4), I(Halt)},
       {100, 101, 102, 103, 105}},
      {"jump to a Nop before a Jump is not threaded in the same run",
       {I(LoadConst, 0), I(JumpIfFalse, 3), I(Jump, 4), I(LoadConst, 1), I(Nop), I(Jump, 7),
        I(LoadConst, 2), I(Halt)},
       numbered(8),
       {I(LoadConst, 0), I(JumpIfFalse, 3), I(Jump, 4), I(LoadConst, 1), I(Jump, 5), I(Halt)},
       {100, 101, 102, 103, 105, 107}},
      {"loads starting an item read or a membership test are marked, the rest kept",
       {I(LoadLocal, 1), I(LoadLocal, 2), I(GetItem), I(LoadLocal, 1), I(LoadConst, 0), I(GetItem),
        I(LoadLocal, 1), I(LoadLocal, 2), I(LoadConst, 1), I(Mod), I(GetItem), I(LoadLocal, 2), I(LoadLocal, 1),
        I(NotIn), I(Halt)},
       numbered(15),
       {I(ItemOfLocal, 1), I(LoadLocal, 2), I(GetItem), I(ItemOfLocal, 1), I(LoadConst, 0), I(GetItem),
        I(ItemOfLocalIndexed, 1), I(LoadLocal, 2), I(LoadConst, 1), I(Mod), I(GetItem), I(LocalInLocal, 2),
        I(LoadLocal, 1), I(NotIn), I(Halt)},
       numbered(15)},
      {"a load starting a longer int index run is marked; a run with Div or leaving two values is not",
       {I(LoadLocal, 1), I(LoadLocal, 2), I(LoadConst, 0), I(Mul), I(LoadLocal, 2), I(LoadConst, 1), I(Mod), I(Add),
        I(GetItem), I(LoadLocal, 1), I(LoadLocal, 2), I(LoadLocal, 3), I(Sub), I(GetItem), I(LoadLocal, 1),
        I(LoadLocal, 2), I(LoadLocal, 3), I(Div), I(GetItem), I(LoadLocal, 1), I(LoadLocal, 2), I(LoadLocal, 3),
        I(LoadLocal, 2), I(Add), I(GetItem), I(Halt)},
       numbered(26),
       {I(ItemOfLocalIndexed, 1), I(LoadLocal, 2), I(LoadConst, 0), I(Mul), I(LoadLocal, 2), I(LoadConst, 1), I(Mod),
        I(Add), I(GetItem), I(ItemOfLocalIndexed, 1), I(LoadLocal, 2), I(LoadLocal, 3), I(Sub), I(GetItem),
        I(LoadLocal, 1), I(LoadLocal, 2), I(LoadLocal, 3), I(Div), I(GetItem), I(LoadLocal, 1),
        I(ItemOfLocalIndexed, 2), I(LoadLocal, 3), I(LoadLocal, 2), I(Add), I(GetItem), I(Halt)},
       numbered(26)},
      {"a load starting an attribute read, an unpack or a one- or two-argument method call on loads is marked",
       {I(LoadLocal, 1), I(LoadLocal, 2), I(CallMethod, 1), I(LoadLocal, 1), I(LoadConst, 0), I(LoadConst, 1),
        I(CallMethod, 2), I(LoadLocal, 1), I(LoadLocal, 2), I(CallMethod, 2), I(LoadLocal, 1), I(LoadScope, 0),
        I(CallMethod, 1), I(LoadLocal, 1), I(GetAttr, 0), I(LoadLocal, 1), I(UnpackSequence, 2), I(Halt)},
       numbered(18),
       {I(ItemOfLocal, 1), I(LoadLocal, 2), I(CallMethod, 1), I(ItemOfLocal, 1), I(LoadConst, 0), I(LoadConst, 1),
        I(CallMethod, 2), I(LoadLocal, 1), I(LoadLocal, 2), I(CallMethod, 2), I(LoadLocal, 1), I(LoadScope, 0),
        I(CallMethod, 1), I(ItemOfLocal, 1), I(GetAttr, 0), I(ItemOfLocal, 1), I(UnpackSequence, 2), I(Halt)},
       numbered(18)},
      {"near misses stay plain loads",
       {I(LoadLocal, 1), I(LoadLocal, 2), I(GetItem, 1), I(LoadLocal, 1), I(LoadScope, 0), I(GetItem),
        I(LoadLocal, 1), I(LoadLocal, 2), I(LoadConst, 1), I(Div), I(GetItem), I(LoadLocal, 1), I(LoadConst, 0),
        I(In), I(LoadLocal, 1), I(LoadLocal, 2), I(Halt)},
       numbered(17),
       {I(LoadLocal, 1), I(LoadLocal, 2), I(GetItem, 1), I(LoadLocal, 1), I(LoadScope, 0), I(GetItem),
        I(LoadLocal, 1), I(LoadLocal, 2), I(LoadConst, 1), I(Div), I(GetItem), I(LoadLocal, 1), I(LoadConst, 0),
        I(In), I(LoadLocal, 1), I(LoadLocal, 2), I(Halt)},
       numbered(17)},
      {"a jump whose chain ends at the next instruction is dropped",
       {I(Jump, 2), I(LoadConst, 0), I(Jump, 1)},
       numbered(3),
       {I(LoadConst, 0), I(Jump, 0)},
       {101, 102}},
      {"a jump onto a dropped pair lands on what follows it",
       {I(LoadConst, 0), I(JumpIfFalse, 3), I(DupTop), I(PopTop), I(Jump, 5), I(Jump, 7), I(LoadConst, 1), I(Halt)},
       numbered(8),
       {I(LoadConst, 0), I(JumpIfFalse, 2), I(Jump, 3), I(Halt)},
       {100, 101, 104, 107}},
      {"jump past the end keeps its target clamped",
       {I(LoadConst, 0), I(JumpIfFalse, 99), I(Halt)},
       numbered(3),
       {I(LoadConst, 0), I(JumpIfFalse, 3), I(Halt)},
       numbered(3)},
  };
}

// The pass leaves opcodes only; the read marks of the outputs are those mark_fused_local_reads
// puts on the VM's copy.
TEST(Peephole, Cases) {
  for (const auto& c : cases()) {
    auto r = run_peephole(c.in, c.lines_in);
    // Has to come before the marks go on: the read marks are not opcodes, so a marked instruction
    // would fail this check.
    for (const Instruction& ins : r.code) EXPECT_TRUE(opcode_from_byte(static_cast<uint8_t>(ins.op))) << c.name;
    // Rewrites the code in place, turning the pass's output into the form in which the rows state
    // theirs.
    mark_fused_local_reads(r.code);
    EXPECT_EQ(listing(r.code), listing(c.out)) << c.name;
    // Compared apart from the code, because an entry dropped or kept out of step with its
    // instruction would leave the listing right and the lines wrong.
    EXPECT_EQ(r.line_table, c.lines_out) << c.name;
  }
}

// The pass's working arrays outlive a run: a long code of jump chains (past the room kept
// between runs) leaves nothing that a short one after it reads.
TEST(Peephole, ARunAfterALongerOneStartsClean) {
  using enum OpCode;
  // Index 0 jumps to the Halt at index 100000, and each later jump goes one index back, so the
  // jump at 99999 is 99999 steps away from index 0. A walk that followed every chain from its
  // start would take time quadratic in the length.
  constexpr uint32_t kLength = 100000;
  Code chains{I(Jump, kLength)};
  for (uint32_t k = 1; k < kLength; ++k) chains.push_back(I(Jump, k - 1));
  chains.push_back(I(Halt));
  // Once index 0 goes straight to Halt, nothing reaches indices 1 to 99999, and Halt moves down to
  // index 1. The remaining jump then points at its neighbour but stays, as the check for such
  // jumps ran while Halt was still at 100000.
  EXPECT_EQ(listing(run_peephole(chains, {}).code), listing({I(Jump, 1), I(Halt)}));
  // The whole table is run again in the same process right after the long code, so a stale target
  // or reachability entry from it would show up as a changed listing or line table.
  for (const auto& c : cases()) {
    auto r = run_peephole(c.in, c.lines_in);
    mark_fused_local_reads(r.code);
    EXPECT_EQ(listing(r.code), listing(c.out)) << c.name;
    EXPECT_EQ(r.line_table, c.lines_out) << c.name;
  }
}

// Threading against one walk per jump, in index order, each stopping at the first index it
// sees twice and reading the jumps threaded before it: chains forward and backward, chains into
// loops of jumps, targets past the end and onto other instructions, on random codes.
Code threaded_one_walk_per_jump(Code code) {
  // The slow but plain reference for thread_jump_chains. It takes its argument by value, so the
  // caller's code stays as it was and can be given to the fast version too.
  const size_t n = code.size();
  for (size_t k = 0; k < n; ++k) {
    if (code[k].op != OpCode::Jump) continue;
    // A fresh set for each jump, since the walk must stop at the first index repeated within its
    // own chain, not at one that an earlier jump passed.
    std::vector<bool> seen(n, false);
    uint64_t t = code[k].arg;
    // The bound is tested first, so that neither the code nor the seen set is read past its end.
    // In "loop entered from behind", the walk from index 0 visits 3, 2 and 1, then meets 2 again
    // and stops, so that jump becomes Jump 2.
    while (t < n && code[t].op == OpCode::Jump && !seen[t]) {
      seen[t] = true;
      t = code[t].arg;
    }
    // Written back at once, so walks from later indices read the shortened jump. Where a chain
    // enters a loop this order is part of the result, and the fast version has to reproduce it. A
    // target past the end is stored as it is: in "past the end" the three jumps end up at 50, and
    // clamping is left to the full pass.
    code[k].arg = static_cast<uint32_t>(t);
  }
  return code;
}

TEST(Peephole, ThreadsEveryChainToWhereOneWalkPerJumpEnds) {
  using enum OpCode;
  // Small shapes worth naming, kept apart from the random codes so that a failure says which one
  // broke. The forward chain sends its four jumps to index 4, while the self loop after a chain
  // ends with its three jumps at index 3.
  const std::vector<std::pair<const char*, Code>> fixed = {
      {"forward chain", {I(Jump, 1), I(Jump, 2), I(Jump, 3), I(Jump, 4), I(Halt)}},
      {"chain into a loop", {I(Jump, 1), I(Jump, 2), I(Jump, 3), I(Jump, 1), I(Halt)}},
      {"loop entered from behind", {I(Jump, 3), I(Jump, 2), I(Jump, 1), I(Jump, 2), I(Halt)}},
      {"self loop after a chain", {I(Jump, 2), I(Nop), I(Jump, 3), I(Jump, 3)}},
      {"past the end", {I(Jump, 1), I(Jump, 50), I(Jump, 0)}},
  };
  for (const auto& [name, code] : fixed) {
    // Threading works in place, so the fast version gets a copy and the reference still starts
    // from the original code.
    Code got = code;
    peephole_detail::thread_jump_chains(got);
    EXPECT_EQ(listing(got), listing(threaded_one_walk_per_jump(code))) << name;
  }
  // The fixed seed makes each run produce the same codes, so the round number in a failure is
  // enough to find the code again.
  std::mt19937 random(73);
  for (int round = 0; round < 2000; ++round) {
    const uint32_t n = 1 + random() % 24;
    Code code;
    for (uint32_t k = 0; k < n; ++k) {
      // Seven rolls in ten give a Jump, which makes long chains and loops likely. Its target runs
      // from 0 to n + 1, so it can hit the end itself or one index beyond it. The other rolls give
      // instructions at which a chain must stop, and a conditional jump is one of them.
      const uint32_t roll = random() % 10;
      code.push_back(roll < 7 ? I(Jump, random() % (n + 2)) : roll < 9 ? I(LoadConst, 0) : I(JumpIfFalse, random() % n));
    }
    Code got = code;
    peephole_detail::thread_jump_chains(got);
    // An assertion rather than an expectation, so the test ends at the first round that differs
    // instead of reporting up to 2000 of them.
    ASSERT_EQ(listing(got), listing(threaded_one_walk_per_jump(code))) << "round " << round;
  }
}

TEST(Peephole, NothingFollowsATerminal) {
  using enum OpCode;
  // The code has no jumps, so the only way to the second LoadConst and the Halt is by falling
  // through. If one of these opcodes were not treated as an end of flow, both would still be in
  // the listing.
  for (OpCode t : {Return, Break, Continue, Halt, Exit, Raise, ResumeUnwind}) {
    auto r = run_peephole({I(LoadConst, 0), I(t), I(LoadConst, 1), I(Halt)}, {});
    EXPECT_EQ(listing(r.code), listing({I(LoadConst, 0), I(t)})) << opcode_name(t);
  }
  // TailCall, PushBlock and PopBlock fall through.
  for (OpCode t : {TailCall, PushBlock, PopBlock}) {
    // Halt is reachable only by falling through, so a size of 2 shows that the opcode before it
    // did not end the flow.
    auto r = run_peephole({I(t), I(Halt)}, {});
    EXPECT_EQ(r.code.size(), 2u) << opcode_name(t);
  }
}

// Code with no jump before its first end of flow takes a shorter road through the pass; a jump
// to the next instruction put in front sends the same code down the general one, which drops
// that jump again. Both must leave the same code and lines: random runs of loads, stores,
// DupTop/PopTop pairs and no-ops, with ends of flow among them and line tables cut short.
TEST(Peephole, StraightCodeComesOutAsTheGeneralPassLeavesIt) {
  using enum OpCode;
  // The order matters to the picking below: entries 0 to 5 let control run on, while entries 6 and
  // 7 end the flow.
  const std::vector<Instruction> pieces = {I(LoadConst, 0), I(LoadLocal, 1), I(StoreLocal, 2), I(DupTop),
                                           I(PopTop),       I(Nop),          I(Return),        I(Halt)};
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    // Lengths run from 0 to 15. For length 0 the guarded code is a single jump to its own end,
    // which must vanish and leave nothing, just as the empty code does.
    const uint32_t n = random() % 16;
    Code code;
    for (uint32_t k = 0; k < n; ++k) {
      // Ends of flow rarely, so that most codes keep instructions after their pairs.
      const uint32_t roll = random() % 20;
      // One roll in twenty picks from entries 6 and 7, the others from 0 to 5. DupTop and PopTop
      // are two of those six, so adjacent pairs come up often by chance.
      code.push_back(roll == 0 ? pieces[6 + random() % 2] : pieces[random() % 6]);
    }
    Lines lines = numbered(n);
    // Keeps between 0 and n lines, so both roads also have to fill in 0 for instructions that have
    // no entry.
    lines.resize(random() % (n + 1));
    // The guard shifts the code by one index, but the pieces hold no jumps, so no target needs
    // adjusting. Its own target 1 is the next instruction, which is why it is removed again.
    Code guarded{I(Jump, 1)};
    guarded.insert(guarded.end(), code.begin(), code.end());
    // The guard needs a line of its own or each later instruction would take its neighbour's.
    // Since the guard is dropped, this 7 must not appear in the result, and the 100s after it must
    // line up with the straight run.
    Lines guarded_lines{7};
    guarded_lines.insert(guarded_lines.end(), lines.begin(), lines.end());
    const PeepholeResult straight = run_peephole(code, lines);
    const PeepholeResult general = run_peephole(guarded, guarded_lines);
    ASSERT_EQ(listing(straight.code), listing(general.code)) << "round " << round;
    ASSERT_EQ(straight.line_table, general.line_table) << "round " << round;
  }
}

// One run does not reach a fixed point. The first leaves Jump 4 aimed at Jump 5, because a Nop
// stood between them while chains were threaded. The second run follows that chain to Halt, then
// drops the jump at index 4, which only led to the next instruction, and Halt moves from 5 to 4.
TEST(Peephole, SecondRunShortensWhatTheFirstLeft) {
  using enum OpCode;
  Code in = {I(LoadConst, 0), I(JumpIfFalse, 3), I(Jump, 4), I(LoadConst, 1), I(Nop), I(Jump, 7),
             I(LoadConst, 2), I(Halt)};
  auto once = run_peephole(in, numbered(in.size()));
  auto twice = run_peephole(once.code, once.line_table);
  EXPECT_EQ(listing(twice.code),
            listing({I(LoadConst, 0), I(JumpIfFalse, 3), I(Jump, 4), I(LoadConst, 1), I(Halt)}));
  Code reads = {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadLocal, 2), I(GetItem), I(In), I(Halt)};
  // Without the marking step the loads stay plain, even though one of them starts an item read.
  EXPECT_EQ(listing(run_peephole(reads, {}).code), listing(reads));
  Code marked = reads;
  mark_fused_local_reads(marked);
  // Only the load of slot 1 begins the item read. The load of slot 0 is an operand of In, but what
  // stands to the right of it is a worked-out item and not a plain load, so it stays unmarked.
  EXPECT_EQ(listing(marked), listing({I(LoadLocal, 0), I(ItemOfLocal, 1), I(LoadLocal, 2), I(GetItem), I(In), I(Halt)}));
  Code again = marked;
  // Marking code that is already marked must change nothing.
  mark_fused_local_reads(again);
  EXPECT_EQ(listing(again), listing(marked));
}

// The VM's own copy: fused arithmetic marked on the instructions that start a run, the rest
// kept, jump targets past the end brought to the end, and the end marker last. Constant 0 is a
// number, constant 1 is not. "LL" and so on name the fused forms, "Move" a moved load.
TEST(RunBytecode, MarksFusedRunsAndEndsWithTheMarker) {
  using enum OpCode;
  // Turns an opcode or a mark into a short label for comparison. In the labels L is a local, C a
  // constant and T a value already on the stack, the left operand first.
  auto name = [](OpCode op) -> std::string {
    // Listed in the numeric order of the marks, since the label is found by the distance from
    // kFirstFusedOpCode: distance 0 is "LL" and distance 5 is "TT". A change in the order of those
    // marks has to be made here as well.
    const char* forms[] = {"LL", "LC", "CL", "TL", "TC", "TT"};
    const auto n = static_cast<uint8_t>(op);
    if (op == kEndOfCodeOp) return "End";
    for (OpCode marked : {Add, Sub, Mul, Eq, Ne, Lt, Le, Gt, Ge})
      if (op == local_const_opcode(marked)) return "LC:" + std::string(opcode_name(marked));
    if (op == kMoveLocalOp) return "Move";
    if (n >= kFirstFusedOpCode && n < kFirstFusedOpCode + std::size(forms)) return forms[n - kFirstFusedOpCode];
    return std::string(opcode_name(op));
  };
  struct Case {
    const char* what;
    Code in;
    // Has one entry more than the input, for the marker that closes the copy.
    std::vector<std::string> ops;
  } cases[] = {
      {"x = a + b: both loads start a run, the store joins it",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(Add), I(StoreLocal, 0)},
       {"LL", "TL", "Add", "StoreLocal", "End"}},
      {"n < 2 before a jump: an int operation's LocalConst run has a mark of its own",
       {I(LoadLocal, 0), I(LoadConst, 0), I(Lt), I(JumpIfFalse, 0)}, {"LC:Lt", "TC", "Lt", "JumpIfFalse", "End"}},
      {"n - 1 and n / 2: Div keeps the general LocalConst mark",
       {I(LoadLocal, 0), I(LoadConst, 0), I(Sub), I(LoadLocal, 0), I(LoadConst, 0), I(Div)},
       {"LC:Sub", "TC", "Sub", "LC", "TC", "Div", "End"}},
      {"constant first", {I(LoadConst, 0), I(LoadLocal, 0), I(Mul)}, {"CL", "TL", "Mul", "End"}},
      {"an operation on the stack before a store",
       {I(LoadScope, 0), I(LoadScope, 1), I(Sub), I(StoreLocal, 0), I(LoadScope, 0), I(LoadScope, 1), I(Mod), I(PopTop)},
       {"LoadScope", "LoadScope", "TT", "StoreLocal", "LoadScope", "LoadScope", "Mod", "PopTop", "End"}},
      {"a constant that is not a number, an operation that is not fused, an item read",
       {I(LoadLocal, 0), I(LoadConst, 1), I(Add), I(LoadLocal, 0), I(LoadLocal, 1), I(BAnd), I(LoadLocal, 0),
        I(LoadLocal, 1), I(GetItem)},
       {"LoadLocal", "LoadConst", "Add", "LoadLocal", "LoadLocal", "BAnd", "ItemOfLocal", "Move", "GetItem", "End"}},
      {"a run cut short by the end, its loads the locals' last uses", {I(LoadLocal, 0), I(LoadLocal, 1)},
       {"Move", "Move", "End"}},
      {"a str constant starts a run beside a local before a comparison only",
       {I(LoadLocal, 0), I(LoadConst, 2), I(Eq), I(LoadConst, 2), I(LoadLocal, 0), I(Lt), I(LoadLocal, 0),
        I(LoadConst, 2), I(Add), I(LoadScope, 0), I(LoadConst, 2), I(Ne)},
       {"LC:Eq", "LoadConst", "Eq", "CL", "TL", "Lt", "LoadLocal", "LoadConst", "Add", "LoadScope", "LoadConst", "Ne",
        "End"}},
  };
  for (const Case& c : cases) {
    // The three entries describe constants 0, 1 and 2: a number, neither number nor string, and a
    // string. That is why LoadConst 0 can join fused arithmetic, LoadConst 1 joins nothing and
    // LoadConst 2 joins comparisons with a local only. The last argument is the number of locals,
    // slots 0 and 1.
    auto run = make_run_bytecode(c.in, {kNumberConstant, 0, kStrConstant}, 2);
    std::vector<std::string> ops;
    // Runs up to and including the input's size, because the copy holds the end marker at that
    // index.
    for (size_t k = 0; k <= c.in.size(); ++k) ops.push_back(name(run[k].op));
    EXPECT_EQ(ops, c.ops) << c.what;
    // A mark replaces the opcode alone. The argument must survive, as it still names the slot or
    // constant to load.
    for (size_t k = 0; k < c.in.size(); ++k) EXPECT_EQ(run[k].arg, c.in[k].arg) << c.what << " at " << k;
  }

  // Targets past the end, of every kind of jump, land on the end marker; others stay.
  const uint32_t head_far = (kRangeHead & ~0x7FFFu) | 40u;
  const uint32_t step_far = (kRangeStep & ~0xFFFFu) | 70u;
  // The code has five instructions, so index 5 is the end. Jump 99, ForIter 6 and the loop step's
  // 70 lie past it and become 5, while JumpIfFalse 2 lies inside and stays.
  Code jumps = {I(Jump, 99), I(JumpIfFalse, 2), I(ForIter, 6), I(ForRangeInt, head_far), I(ForRangeStep, step_far)};
  auto run = make_run_bytecode(jumps, {}, 0);
  EXPECT_EQ(run[0].arg, 5u);
  EXPECT_EQ(run[1].arg, 2u);
  EXPECT_EQ(run[2].arg, 5u);
  // The offset counts from index 3, so 40 would mean index 43 and is cut to 2. The slots and bit
  // 15 above the offset must come through untouched.
  EXPECT_EQ(run[3].arg, (kRangeHead & ~0x7FFFu) | 2u);  // 3 + 2: the end
  EXPECT_EQ(run[4].arg, (kRangeStep & ~0xFFFFu) | 5u);
  EXPECT_EQ(run[5].op, kEndOfCodeOp);
}

// The item-store mark: the dict's load of `d[k] = <value>` where both are locals and the value
// is a run the VM can work out in place; nothing else.
TEST(RunBytecode, MarksStoresIntoALocalDictAtALocalKey) {
  using enum OpCode;
  // The rows come in two groups. In the first the key is a plain local. In the second the key is
  // worked out, and a mark needs the same container and the same key run to come again for the
  // read: with i % 3 as the key, instructions 1 to 3 must match 5 to 7, and the reload at 4 must
  // name the slot loaded at 0.
  struct Case {
    const char* what;
    Code in;
    bool marked;
  } cases[] = {
      {"d[k] = x", {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadLocal, 2), I(SetItem)}, true},
      {"d[k] = d[k] + xs[i % 4]",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(ItemOfLocal, 0), I(LoadLocal, 1), I(GetItem), I(ItemOfLocalIndexed, 2),
        I(LoadLocal, 3), I(LoadConst, 0), I(Mod), I(GetItem), I(Add), I(SetItem)},
       true},
      {"d[k] = a[b][c]: a GetItem of a worked-out container",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(ItemOfLocal, 2), I(LoadLocal, 3), I(GetItem), I(LoadLocal, 4),
        I(GetItem), I(SetItem)},
       true},
      {"d[k] = d.get(k, 0) + 1: a method of d called with k",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(ItemOfLocal, 0), I(LoadLocal, 1), I(LoadConst, 0), I(CallMethod, 2),
        I(LoadConst, 0), I(Add), I(SetItem)},
       true},
      {"d[k] = e.get(k, 0): a method of another dict",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(ItemOfLocal, 2), I(LoadLocal, 1), I(LoadConst, 0), I(CallMethod, 2),
        I(SetItem)},
       false},
      {"d[k] = f(x): a call", {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadLocal, 2), I(LoadLocal, 3), I(Call, 1), I(SetItem)},
       false},
      {"d[k] = x.y: an attribute", {I(LoadLocal, 0), I(LoadLocal, 1), I(ItemOfLocal, 2), I(GetAttr, 0), I(SetItem)},
       false},
      {"two values left for SetItem (the mark goes to the second load)",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadLocal, 2), I(LoadLocal, 3), I(SetItem)}, false},
      {"a slice read", {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadLocal, 2), I(LoadLocal, 3), I(GetItem, 1), I(SetItem)},
       false},
      {"the key is a constant", {I(LoadLocal, 0), I(LoadConst, 0), I(LoadLocal, 2), I(SetItem)}, false},
      {"cut short by the end", {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadLocal, 2)}, false},
      // Updates of an item at a key worked out, the key's run repeated for the read.
      {"d[v[i % 3]] = d[v[i % 3]] + 1",
       {I(LoadLocal, 0), I(LoadLocal, 2), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(GetItem), I(LoadLocal, 0),
        I(LoadLocal, 2), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(GetItem), I(GetItem), I(LoadConst, 0), I(Add),
        I(SetItem)},
       true},
      {"d[i % 3] = d[i % 3] * 2 - j",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0),
        I(Mod), I(GetItem), I(LoadConst, 0), I(Mul), I(LoadLocal, 2), I(Sub), I(SetItem)},
       true},
      {"d[i % 3] = d[i % 4] + 1: another key",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 1),
        I(Mod), I(GetItem), I(LoadConst, 0), I(Add), I(SetItem)},
       false},
      {"d[i % 3] = e[i % 3] + 1: another container",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(LoadLocal, 3), I(LoadLocal, 1), I(LoadConst, 0),
        I(Mod), I(GetItem), I(LoadConst, 0), I(Add), I(SetItem)},
       false},
      {"d[f(i)] = d[f(i)] + 1: a call in the key",
       {I(LoadLocal, 0), I(LoadLocal, 3), I(LoadLocal, 1), I(Call, 1), I(LoadLocal, 0), I(LoadLocal, 3),
        I(LoadLocal, 1), I(Call, 1), I(GetItem), I(LoadConst, 0), I(Add), I(SetItem)},
       false},
      {"d[i % 3] = d[i % 3] + xs[i]: a read in the tail",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0),
        I(Mod), I(GetItem), I(LoadLocal, 2), I(LoadLocal, 1), I(GetItem), I(Add), I(SetItem)},
       true},
      {"d[i % 3] = d[i % 3] + xs[i % 3 + 1]: a key worked out in the tail's read",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0),
        I(Mod), I(GetItem), I(LoadLocal, 2), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(LoadConst, 0), I(Add),
        I(GetItem), I(Add), I(SetItem)},
       true},
      {"d[i % 3] = d[i % 3][j]: the tail reads the update's own item",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0),
        I(Mod), I(GetItem), I(LoadLocal, 2), I(GetItem), I(SetItem)},
       false},
      {"d[i % 3] = d[i % 3] + xs[i:j]: a slice in the tail",
       {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0), I(Mod), I(LoadLocal, 0), I(LoadLocal, 1), I(LoadConst, 0),
        I(Mod), I(GetItem), I(LoadLocal, 2), I(LoadLocal, 1), I(GetItem, 1), I(Add), I(SetItem)},
       false},
  };
  for (const Case& c : cases) {
    auto run = make_run_bytecode(c.in, {1}, 8);
    // Only index 0 is tested, because each row begins with the container's load. In the row with
    // two values left, SetItem takes the top three values, so its container is the load at index 1
    // and index 0 must stay unmarked.
    EXPECT_EQ(run[0].op == kStoreItemOfLocalsOp, c.marked) << c.what;
    for (size_t k = 0; k < c.in.size(); ++k) EXPECT_EQ(run[k].arg, c.in[k].arg) << c.what << " at " << k;
  }
  // A value run longer than the step takes is left alone.
  Code long_run = {I(LoadLocal, 0), I(LoadLocal, 1), I(LoadLocal, 2)};
  // The value starts with one load and grows by a load and an Add each time, so it ends at 1 + 2 *
  // kMaxStoreValueLength instructions, well over the limit, while still leaving exactly one value.
  // Length is thus the only reason to refuse it.
  for (size_t k = 0; k < kMaxStoreValueLength; ++k) {
    long_run.push_back(I(LoadLocal, 2));
    long_run.push_back(I(Add));
  }
  long_run.push_back(I(SetItem));
  EXPECT_NE(make_run_bytecode(long_run, {}, 8)[0].op, kStoreItemOfLocalsOp);
}

// The counter's mark where the dict is a global or a field of a local: the key's first load, where
// the dict's read before it comes again after it and the value is the counter's; nothing else.
TEST(RunBytecode, MarksCountersIntoADictReadTwice) {
  using enum OpCode;
  // Index 0 can stand for "nowhere" because the dict's own read comes before the key's load. A
  // global takes one instruction, which puts the mark at 1; a field of a local takes two, which
  // puts it at 2.
  struct Case {
    const char* what;
    Code in;
    std::size_t marked_at;  // 0: nowhere
  } cases[] = {
      {"g[k] = g.get(k, 0) + 1",
       {I(LoadScope, 0), I(LoadLocal, 1), I(LoadScope, 0), I(LoadLocal, 1), I(LoadConst, 0), I(CallMethod, 2),
        I(LoadConst, 0), I(Add), I(SetItem)},
       1},
      {"g[k] = g[k] - n",
       {I(LoadScope, 0), I(LoadLocal, 1), I(LoadScope, 0), I(LoadLocal, 1), I(GetItem), I(LoadLocal, 2), I(Sub),
        I(SetItem)},
       1},
      {"t.d[k] = t.d.get(k, 0) + 1",
       {I(LoadLocal, 0), I(GetAttr, 0), I(LoadLocal, 1), I(LoadLocal, 0), I(GetAttr, 0), I(LoadLocal, 1),
        I(LoadConst, 0), I(CallMethod, 2), I(LoadConst, 0), I(Add), I(SetItem)},
       2},
      {"t.d[k] = t.d[k] + 1, the instance's load read-marked",
       {I(LoadLocal, 0), I(GetAttr, 0), I(LoadLocal, 1), I(ItemOfLocal, 0), I(GetAttr, 0), I(LoadLocal, 1),
        I(GetItem), I(LoadConst, 0), I(Add), I(SetItem)},
       2},
      {"g[k] = h.get(k, 0) + 1: another global",
       {I(LoadScope, 0), I(LoadLocal, 1), I(LoadScope, 1), I(LoadLocal, 1), I(LoadConst, 0), I(CallMethod, 2),
        I(LoadConst, 0), I(Add), I(SetItem)},
       0},
      {"t.d[k] = t.e[k] + 1: another field",
       {I(LoadLocal, 0), I(GetAttr, 0), I(LoadLocal, 1), I(LoadLocal, 0), I(GetAttr, 1), I(LoadLocal, 1),
        I(GetItem), I(LoadConst, 0), I(Add), I(SetItem)},
       0},
      {"g[k] = g[j] + 1: another key",
       {I(LoadScope, 0), I(LoadLocal, 1), I(LoadScope, 0), I(LoadLocal, 2), I(GetItem), I(LoadConst, 0), I(Add),
        I(SetItem)},
       0},
      {"g[k] = g[k] * 2: no counter",
       {I(LoadScope, 0), I(LoadLocal, 1), I(LoadScope, 0), I(LoadLocal, 1), I(GetItem), I(LoadConst, 0), I(Mul),
        I(SetItem)},
       0},
      {"g[k] = g.get(k) + 1: no default",
       {I(LoadScope, 0), I(LoadLocal, 1), I(LoadScope, 0), I(LoadLocal, 1), I(CallMethod, 1), I(LoadConst, 0),
        I(Add), I(SetItem)},
       0},
      {"cut short by the end",
       {I(LoadScope, 0), I(LoadLocal, 1), I(LoadScope, 0), I(LoadLocal, 1), I(GetItem), I(LoadConst, 0), I(Add)}, 0},
  };
  for (const Case& c : cases) {
    auto run = make_run_bytecode(c.in, {1}, 8);
    for (size_t k = 0; k < c.in.size(); ++k) {
      // Each instruction is checked, so a mark in the wrong place fails as surely as a missing
      // one. The second half of the condition keeps a row with marked_at 0 from expecting a mark
      // at index 0.
      EXPECT_EQ(run[k].op == kCountIntoTopOp, k == c.marked_at && c.marked_at != 0) << c.what << " at " << k;
      EXPECT_EQ(run[k].arg, c.in[k].arg) << c.what << " at " << k;
    }
  }
}

// Only a plain PushBlock at the end of the locals, as the first instruction, becomes the entry
// mark; it keeps its argument. A first nil-block mark over exactly the slots after a direct
// entry's arguments becomes the entry's nil-block mark. Any other first block stays a block (the
// nil-block mark where the code makes no closure).
TEST(RunBytecode, MarksOnlyABareOrFreshFirstBlockForTheEntry) {
  using enum OpCode;
  // A block's argument is its first slot, and the block reaches to the end of the locals. With two
  // locals, PushBlock 2 covers no slots and is bare, while PushBlock 1 covers slot 1. With one
  // argument passed in slot 0, that second block begins exactly after the arguments and gets the
  // entry's nil-block mark; with three locals and two arguments it begins one slot too low and
  // does not.
  struct Case {
    const char* what;
    Code in;
    uint64_t nlocals;
    uint32_t direct_argc;
    OpCode first;
  } cases[] = {
      {"a body whose names are its parameters", {I(PushBlock, 2), I(LoadLocal, 0), I(PopBlock), I(Return)}, 2,
       2, kEntryBlockOp},
      {"a block saving slots, no direct entry", {I(PushBlock, 1), I(LoadLocal, 0), I(PopBlock), I(Return)}, 2,
       kNoDirectEntry, kOpenNilBlockOp},
      {"a block over the names after the parameters", {I(PushBlock, 1), I(LoadLocal, 0), I(PopBlock), I(Return)},
       2, 1, kEntryNilBlockOp},
      {"a block starting below the arguments", {I(PushBlock, 1), I(LoadLocal, 0), I(PopBlock), I(Return)}, 3, 2,
       kOpenNilBlockOp},
      {"a block starting above the arguments", {I(PushBlock, 2), I(LoadLocal, 0), I(PopBlock), I(Return)}, 3, 1,
       kOpenNilBlockOp},
      {"a module-level block", {I(PushBlock, 2 | args::kPushBlockModuleLevel), I(PopBlock), I(Return)}, 2, 2,
       PushBlock},
      {"a bare block not first", {I(Nop), I(PushBlock, 2), I(PopBlock), I(Return)}, 2, 2, Nop},
      {"a body making a closure", {I(PushBlock, 1), I(MakeFunction, 0), I(PopBlock), I(Return)}, 2, 1, PushBlock},
  };
  for (const Case& c : cases) {
    // The last row would fit the entry's nil-block mark by its numbers, with the block at slot 1
    // after one argument, but the MakeFunction in the body keeps the opcode a plain PushBlock.
    auto run = make_run_bytecode(c.in, {}, c.nlocals, c.direct_argc);
    EXPECT_EQ(run[0].op, c.first) << c.what;
    EXPECT_EQ(run[0].arg, c.in[0].arg) << c.what;
  }
  // A later block over the same slots is only the nil-block mark: only an entry opens a frame.
  auto run = make_run_bytecode({I(PushBlock, 1), I(PopBlock), I(PushBlock, 1), I(PopBlock), I(Return)}, {}, 2, 1);
  EXPECT_EQ(run[0].op, kEntryNilBlockOp);
  EXPECT_EQ(run[2].op, kOpenNilBlockOp);
}

// The loads of the VM's copy that take their local's word (core/vm/local_moves.h): each the
// local's last use on every path on, never one a handler, a saved block, a counting loop, a name
// read's error, a closure or the module's names may still look at, nor one whose local the
// call it goes to, or a sum of it, replaces.
std::vector<std::size_t> moved_loads(const Code& code, uint64_t nlocals) {
  // Leaves out the count of direct arguments, and returns the indices in rising order, so the
  // expected lists must be written in that order too.
  auto run = make_run_bytecode(code, {}, nlocals);
  std::vector<std::size_t> moved;
  // Stops at the input's size, which leaves the end marker out of the search.
  for (std::size_t k = 0; k < code.size(); ++k)
    if (run[k].op == kMoveLocalOp) moved.push_back(k);
  return moved;
}

TEST(RunBytecode, MovesALocalOnlyAtItsLastUseOnEveryPath) {
  using enum OpCode;
  using Moved = std::vector<std::size_t>;
  const uint32_t head = (1u << 24) | (2u << 16) | 4u;  // slot 1, stop in slot 2, out at 6
  const uint32_t step = (1u << 24) | (1u << 16) | 2u;  // slot 1, step 1, head at 2
  // Indices in the list are those of the loads expected to move. In "read twice" the load at 0 may
  // not move, as the load at 1 still needs the word. The two loops that replace slot 0 differ in
  // the operation: with Sub the load at 2 moves, but with Add the local is grown where it is and
  // must keep its word.
  struct Case {
    const char* what;
    Code in;
    Moved moved;
  } cases[] = {
      {"read once", {I(LoadConst), I(StoreLocal, 0), I(LoadLocal, 0), I(Return)}, {2}},
      {"read twice", {I(LoadLocal, 0), I(LoadLocal, 0), I(BuildList, 2), I(Return)}, {1}},
      {"read on every pass of a loop",
       {I(LoadLocal, 1), I(JumpIfFalse, 5), I(LoadLocal, 0), I(PopTop), I(Jump, 0), I(LoadLocal, 0), I(Return)},
       {5}},
      {"stored on every pass before it is read again",
       {I(LoadLocal, 1), I(JumpIfFalse, 7), I(LoadLocal, 0), I(LoadConst), I(Sub), I(StoreLocal, 0), I(Jump, 0),
        I(LoadConst), I(Return)},
       {2}},
      {"replaced by a sum of it, which grows it where it is",
       {I(LoadLocal, 1), I(JumpIfFalse, 8), I(LoadLocal, 0), I(LoadConst), I(BuildList, 1), I(Add), I(StoreLocal, 0),
        I(Jump, 0), I(LoadConst), I(Return)},
       {}},
      {"read in a branch only",
       {I(LoadLocal, 1), I(JumpIfFalse, 4), I(LoadLocal, 0), I(Return), I(LoadConst), I(Return)}, {0, 2}},
      {"read in a branch and after it",
       {I(LoadLocal, 1), I(JumpIfFalse, 4), I(LoadLocal, 0), I(PopTop), I(LoadLocal, 0), I(Return)}, {0, 4}},
      {"read by a handler",
       {I(SetupExcept, 6), I(LoadLocal, 0), I(LoadLocal, 1), I(BuildList, 2), I(PopHandler), I(Return),
        I(LoadLocal, 0), I(Return)},
       {2}},
      {"captured by a closure", {I(LoadLocal, 0), I(LoadConst), I(MakeFunction), I(Return)}, {}},
      {"the module's names", {I(LoadLocal, 0), I(Halt)}, {}},
      {"shown by a name read's error", {I(LoadLocal, 0), I(PopTop), I(LoadScope, 0), I(Return)}, {}},
      {"stored again before a name read",
       {I(LoadLocal, 0), I(PopTop), I(LoadConst), I(StoreLocal, 0), I(LoadScope, 0), I(Return)}, {0}},
      {"saved by a block", {I(LoadLocal, 1), I(PopTop), I(PushBlock, 1), I(PopBlock), I(LoadLocal, 1), I(Return)},
       {4}},
      {"a counting loop's variable",
       {I(LoadConst), I(StoreLocal, 1), I(ForRangeInt, head), I(LoadLocal, 1), I(PopTop), I(ForRangeStep, step),
        I(LoadLocal, 1), I(Return)},
       {6}},
      {"a call's one argument", {I(LoadScope, 0), I(LoadLocal, 0), I(Call, 1), I(Return)}, {1}},
      {"replaced by the call it goes to",
       {I(LoadScope, 0), I(LoadLocal, 0), I(LoadConst), I(Call, 2), I(StoreLocal, 0), I(LoadLocal, 0), I(Return)},
       {1, 5}},
      {"an item read's own local", {I(LoadLocal, 0), I(LoadLocal, 1), I(GetItem), I(Return)}, {1}},
  };
  // Each row is run with three locals, slots 0 to 2, which covers the counting loop's variable in
  // slot 1 and its stop value in slot 2.
  for (const Case& c : cases) EXPECT_EQ(moved_loads(c.in, 3), c.moved) << c.what;
}

// A body of many statements inside a loop, each over a local of its own: every copy is marked as
// the first one is, up to the locals the pass follows, with no cost beyond a few walks.
TEST(RunBytecode, MovesTheSameLoadsInEveryCopyOfALongBody) {
  using enum OpCode;
  // Builds a loop that tests slot 0, then runs one block of eight instructions for each copy c,
  // using slot c alone. Each block stores its slot before reading it, so the jump back to index 0
  // does not keep the old value needed, whereas slot 0 is read again on every pass and is not
  // expected to move.
  const auto body = [](std::size_t copies) {
    Code code = {I(LoadLocal, 0), I(JumpIfFalse, 0)};
    for (uint32_t c = 1; c <= copies; ++c)
      for (const Instruction ins : {I(LoadConst), I(StoreLocal, c), I(LoadLocal, c), I(LoadLocal, c), I(BuildList, 2),
                                    I(StoreLocal, c), I(LoadLocal, c), I(PopTop)})
        code.push_back(ins);
    code.push_back(I(Jump, 0));
    // The exit is known only once the body is complete. Patched here, before the next push, it is
    // the index of the LoadConst that follows the jump back.
    code[1].arg = static_cast<uint32_t>(code.size());
    code.push_back(I(LoadConst));
    code.push_back(I(Return));
    return code;
  };
  for (const std::size_t copies : {std::size_t{10}, std::size_t{100}, std::size_t{300}}) {
    std::vector<std::size_t> expected;
    // Copy c starts at index 2 + 8 * (c - 1). The load at offset 2 is followed by another of the
    // same slot, so the loads at 3 and 6 are the last uses before a store or the end of the block:
    // 5 and 8 for the first copy. Slots from kMaxMovedLocals up are not followed, hence the second
    // bound.
    for (std::size_t c = 1; c <= copies && c < kMaxMovedLocals; ++c) {
      expected.push_back(2 + 8 * (c - 1) + 3);
      expected.push_back(2 + 8 * (c - 1) + 6);
    }
    // One local more than the number of copies, for the loop's condition in slot 0.
    EXPECT_EQ(moved_loads(body(copies), copies + 1), expected) << copies << " copies";
  }
}

}  // namespace
}  // namespace velmor::vm
