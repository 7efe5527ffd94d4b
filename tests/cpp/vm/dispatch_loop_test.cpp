#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/vm/instruction_args.h"
#include "runtime/vm/dispatch_loop.h"
#include "runtime/vm/instructions/name_instructions.h"
#include "runtime/vm/vm_error_records.h"
#include "vm_fixture.h"

namespace velmor::vm {
namespace {

using testing::CodeSpec;
using testing::make_code;
using testing::VmTest;
using Op = OpCode;

class DispatchLoopTest : public VmTest {
 protected:
  // Runs code (whose instruction k sits at byte 10 * k) once for each instruction of ran, the
  // interrupt set to be polled just after that many instructions: each run stops at the
  // instruction the poll fell on, with the count where the poll left it.
  void expect_polls_land_on(const CodeRef& code, const std::vector<uint32_t>& ran, const char* what) {
    for (size_t at = 0; at < ran.size(); ++at) {
      machine().instruction_count = 65536 - at - 1;
      machine().interrupt->store(true);
      RunResult stopped = call(code);
      ASSERT_FALSE(stopped) << what << " " << at;
      EXPECT_EQ(stopped.error().kind(), VMErrorKind::Interrupted) << what << " " << at;
      EXPECT_EQ(machine().last_error->start_byte, 10 * ran[at]) << what << " " << at;
      EXPECT_EQ(machine().instruction_count, 65536u) << what << " " << at;
    }
  }
};

TEST_F(DispatchLoopTest, FrameWithoutCodeReturnsNilWithoutFetching) {
  Frame frame;
  RunResult r = run_frame(machine(), frame, host());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kNil);
  EXPECT_EQ(machine().instruction_count, 0u);
}

TEST_F(DispatchLoopTest, RunningOffTheEndReturnsTheTopOrNil) {
  RunResult top = call(make_code(
      {.bytecode = {{Op::LoadConst, 0}, {Op::LoadConst, 1}}, .constants = {small_int(1), small_int(2)}}));
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, small_int(2));
  RunResult empty = call(make_code({.bytecode = {{Op::Nop, 0}}}));
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kNil);
}

// The callee's implicit return resumes the caller; a discarded result never reaches it.
TEST_F(DispatchLoopTest, ImplicitReturnResumesTheCallerUnlessDiscarded) {
  for (bool discard : {false, true}) {
    CodeRef caller = make_code({.bytecode = {{Op::Nop, 0}}});
    CodeRef callee = make_code({.bytecode = {{Op::LoadConst, 0}}, .constants = {py_value("[1, 2]")}});
    Frame outer = new_frame(caller);
    outer.ip = 1;  // the caller has run its only instruction: the callee's value ends up on top
    Frame inner = new_frame(callee);
    inner.discard_result = discard ? 1 : 0;
    machine().frames.push_back(std::move(outer));
    machine().frames.push_back(std::move(inner));
    RunResult r = run_frames(machine(), host());
    ASSERT_TRUE(r);
    if (discard) {
      EXPECT_EQ(*r, kNil);  // the caller's stack was empty
    } else {
      PyRef list = to_pyobject(*r);
      EXPECT_TRUE(PyList_Check(list.get()));
      release(*r);
    }
    EXPECT_TRUE(machine().frames.empty());
  }
}

TEST_F(DispatchLoopTest, ErrorsCarryThePositionOfTheFailingInstruction) {
  // The line table covers the first two instructions only.
  RunResult r =
      execute(make_code({.bytecode = {{Op::Nop, 0}, {Op::Nop, 0}, {Op::LoadScope, 0}}, .line_table = {4, 9}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(fmt_vm_error(r.error()), "invalid name index 0 (names len=0)");
  ASSERT_TRUE(machine().last_error);
  EXPECT_EQ(machine().last_error->start_byte, 0u);
  EXPECT_EQ(machine().last_error->error_type, "RuntimeError");

  RunResult positioned = execute(
      make_code({.bytecode = {{Op::Nop, 0}, {Op::LoadGlobal, 0}}, .names = {"nope"}, .line_table = {4, 9}}));
  ASSERT_FALSE(positioned);
  EXPECT_EQ(positioned.error().kind(), VMErrorKind::NameError);
  EXPECT_EQ(machine().last_error->start_byte, 9u);
  EXPECT_EQ(machine().last_error->message, "nope");

  ASSERT_TRUE(execute(make_code({.bytecode = {{Op::Nop, 0}}})));
  EXPECT_FALSE(machine().last_error) << "a successful run clears the last error";
}

// An instruction that fails on its rare road (a truth test running Python code, an operator
// with no inline case, a missing name, an arm that always calls out) reports its own position
// and has been counted, also after a jump left the frame's saved position behind.
TEST_F(DispatchLoopTest, FailuresOnRareRoadsReportTheirInstructionAndCountIt) {
  // Constant 0 fails its truth test, 1 is a str, 2 a small int.
  const char* bad_bool = "type('B', (), {'__bool__': lambda self: 1 / 0})()";
  struct Case {
    const char* what;
    Instruction failing;
    uint32_t first_const;
    uint32_t second_const;  // loaded before the failing instruction unless it equals first_const
  } cases[] = {
      {"JumpIfFalse", {Op::JumpIfFalse, 7}, 0, 0},
      {"JumpIfTrue", {Op::JumpIfTrue, 7}, 0, 0},
      {"JumpIfFalseOrPop", {Op::JumpIfFalseOrPop, 7}, 0, 0},
      {"JumpIfTrueOrPop", {Op::JumpIfTrueOrPop, 7}, 0, 0},
      {"ToBool", {Op::ToBool, 0}, 0, 0},
      {"Not", {Op::Not, 0}, 0, 0},
      {"Neg", {Op::Neg, 0}, 1, 1},
      {"BAnd", {Op::BAnd, 0}, 1, 2},
      {"Sub", {Op::Sub, 0}, 1, 2},
      {"Lt", {Op::Lt, 0}, 1, 2},
      {"Add", {Op::Add, 0}, 2, 1},
      {"LoadScope", {Op::LoadScope, 0}, 2, 2},
      {"GetItem", {Op::GetItem, 0}, 2, 2},
  };
  for (const Case& c : cases) {
    // Nop, a jump over index 2, the operands, the failing instruction, then two more.
    std::vector<Instruction> code = {{Op::Nop, 0}, {Op::Jump, 3}, {Op::Nop, 0}, {Op::LoadConst, c.first_const}};
    if (c.second_const != c.first_const) code.push_back({Op::LoadConst, c.second_const});
    const uint32_t failing_at = static_cast<uint32_t>(code.size());
    code.push_back(c.failing);
    code.push_back({Op::Nop, 0});
    code.push_back({Op::Nop, 0});
    std::vector<uint32_t> lines;
    for (size_t k = 0; k < code.size(); ++k) lines.push_back(static_cast<uint32_t>(10 * k + 1));
    const uint64_t before = machine().instruction_count;
    RunResult r = call(make_code({.bytecode = code,
                                  .constants = {py_value(bad_bool), py_value("'s'"), small_int(2)},
                                  .names = {"nope"},
                                  .line_table = lines}));
    ASSERT_FALSE(r) << c.what;
    ASSERT_TRUE(machine().last_error) << c.what;
    EXPECT_EQ(machine().last_error->start_byte, 10 * failing_at + 1) << c.what;
    EXPECT_EQ(machine().instruction_count - before, failing_at) << c.what << ": every instruction run is counted";
  }
}

// The flag is polled when the VM's instruction count reaches a multiple of 65,536, whatever
// run it falls in, and is consumed by the poll.
TEST_F(DispatchLoopTest, InterruptIsSeenAtThePollAndReportedOnce) {
  machine().instruction_count = 65536 - 3;
  machine().interrupt->store(true);
  CodeRef nops = make_code({.bytecode = {{Op::Nop, 0}, {Op::Nop, 0}}});
  ASSERT_TRUE(call(nops)) << "two instructions stay below the poll";
  RunResult r = call(make_code({.bytecode = {{Op::Nop, 0}, {Op::Nop, 0}}}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VMErrorKind::Interrupted);
  EXPECT_FALSE(machine().interrupt->load());
  ASSERT_TRUE(machine().last_error);
  EXPECT_EQ(machine().last_error->error_type, "KeyboardInterrupt");
  EXPECT_EQ(machine().last_error->message, "execution interrupted");
  EXPECT_TRUE(call(nops));
}

// The VM runs a fused run of arithmetic (locals and number constants into an operation, into a
// store or a jump) in one step only where that cannot be told from the instructions run one by
// one, as they run while the profile is on: the same results, the same errors at the same
// positions, for every operation and form, on small ints, floats, big ints and other words.
TEST_F(DispatchLoopTest, FusedRunsAgreeWithTheInstructionsOneByOne) {
  const Op ops[] = {Op::Add, Op::Sub, Op::Mul, Op::Div, Op::FloorDiv, Op::Mod, Op::Pow,
                    Op::Lt,  Op::Le,  Op::Gt,  Op::Ge,  Op::Eq,       Op::Ne};
  const char* words[] = {"7", "-3", "0", "2.5", "-0.5", "float('nan')", "2**46", "-2**46 - 1", "'s'", "None"};
  // Locals 0 and 1 are set from constants 2 and 3 first; constant 0 is the same right operand
  // (the left one for the run that starts with a constant), constant 1 is 99.
  auto forms = [](Op op) {
    using V = std::vector<Instruction>;
    return std::vector<V>{
        {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {op, 0}, {Op::StoreLocal, 2}, {Op::LoadLocal, 2}},
        {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {op, 0}},
        {{Op::LoadConst, 0}, {Op::LoadLocal, 1}, {op, 0}, {Op::StoreLocal, 2}, {Op::LoadLocal, 2}},
        {{Op::LoadLocal, 0}, {Op::Nop, 0}, {Op::LoadLocal, 1}, {op, 0}},
        {{Op::LoadLocal, 0}, {Op::Nop, 0}, {Op::LoadConst, 0}, {op, 0}},
        {{Op::LoadLocal, 0}, {Op::Nop, 0}, {Op::LoadLocal, 1}, {Op::Nop, 0}, {op, 0}, {Op::StoreLocal, 2},
         {Op::LoadLocal, 2}},
        {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {op, 0}, {Op::JumpIfTrue, 9}, {Op::LoadConst, 1}},
        {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {op, 0}, {Op::StoreLocal, 2}, {Op::LoadLocal, 2}},
        {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {op, 0}, {Op::JumpIfFalse, 9}, {Op::LoadConst, 1}},
    };
  };
  auto outcome = [&](Op op, size_t form, const char* left, const char* right, bool observed) {
    std::vector<Instruction> code = {{Op::LoadConst, 2}, {Op::StoreLocal, 0}, {Op::LoadConst, 3}, {Op::StoreLocal, 1}};
    const auto body = forms(op)[form];
    code.insert(code.end(), body.begin(), body.end());
    std::vector<uint32_t> lines;
    for (size_t k = 0; k < code.size(); ++k) lines.push_back(static_cast<uint32_t>(10 * k));
    machine().hooks.profile_enabled = observed ? 1 : 0;
    RunResult r = call(make_code({.bytecode = code,
                                  .constants = {py_value(form == 2 ? left : right), small_int(99), py_value(left),
                                                py_value(right)},
                                  .nlocals = 3,
                                  .line_table = lines}));
    machine().hooks.profile_enabled = 0;
    if (!r)
      return "error " + fmt_vm_error(r.error()) + " at " +
             (machine().last_error ? std::to_string(machine().last_error->start_byte) : "?");
    PyRef value = to_pyobject(*r);
    PyRef text = PyRef::steal(PyObject_Repr(value.get()));
    release(*r);
    return std::string(PyUnicode_AsUTF8(text.get()));
  };
  // Results too large to make: a power to 2**46, and a str repeated 2**46 times (which the
  // address sanitizer's allocator refuses by stopping the process, not with a MemoryError).
  auto too_large = [](Op op, std::string_view left, std::string_view right) {
    if (op == Op::Pow) return right == "2**46";
    return op == Op::Mul && ((left == "'s'" && right == "2**46") || (left == "2**46" && right == "'s'"));
  };
  for (Op op : ops)
    for (size_t form = 0; form < forms(op).size(); ++form)
      for (const char* left : words)
        for (const char* right : words)
          if (!too_large(op, left, right)) {
            ASSERT_EQ(outcome(op, form, left, right, false), outcome(op, form, left, right, true))
              << opcode_name(op) << " form " << form << ": " << left << ", " << right;
          }
}

// A fused run (and a loop step taken with its head) counts every instruction it takes, and one
// that would reach the interrupt poll runs instruction by instruction, so the poll falls on the
// instruction it would fall on without fusing.
TEST_F(DispatchLoopTest, FusedRunsCountTheirInstructionsAndNeverStepOverThePoll) {
  struct Case {
    const char* what;
    std::vector<Instruction> bytecode;
    Value result;
    std::vector<uint32_t> ran;  // the indices of the instructions run, in order
  } cases[] = {
      {"a store and a comparison with its jump",
       {{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0}, {Op::LoadLocal, 0}, {Op::Add, 0},
        {Op::StoreLocal, 1}, {Op::LoadLocal, 1}, {Op::LoadConst, 0}, {Op::Lt, 0}, {Op::JumpIfTrue, 0},
        {Op::LoadLocal, 1}},
       small_int(6),
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"a local less a constant into a local, then a local and a constant pushed",
       {{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Sub, 0},
        {Op::StoreLocal, 1}, {Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Add, 0}},
       small_int(6),
       {0, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"a counting loop: for k in range(3)",
       {{Op::LoadConst, 1}, {Op::StoreLocal, 0}, {Op::LoadConst, 0}, {Op::StoreLocal, 1},
        {Op::ForRangeInt, *args::for_range_int(0, 1, false, 3)}, {Op::Nop, 0},
        {Op::ForRangeStep, *args::for_range_step(0, 1, 4)}, {Op::LoadLocal, 0}},
       small_int(3),
       {0, 1, 2, 3, 4, 5, 6, 4, 5, 6, 4, 5, 6, 4, 7}},
  };
  for (Case& c : cases) {
    std::vector<uint32_t> lines;
    for (size_t k = 0; k < c.bytecode.size(); ++k) lines.push_back(static_cast<uint32_t>(10 * k));
    CodeRef code = make_code(
        {.bytecode = c.bytecode, .constants = {small_int(3), small_int(0)}, .nlocals = 2, .line_table = lines});
    machine().instruction_count = 1000;
    RunResult r = call(code);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.result) << c.what;
    EXPECT_EQ(machine().instruction_count, 1000 + c.ran.size()) << c.what;
    expect_polls_land_on(code, c.ran, c.what);
  }
}

// The item steps (a read with the truth test after it, a store into a local dict at a local key)
// count every instruction they stand for and stop short of the poll, as the instructions one by
// one do: an interrupt is seen at the same instruction whatever the count.
TEST_F(DispatchLoopTest, ItemStepsCountTheirInstructionsAndNeverStepOverThePoll) {
  const Value pair = handle_from_pyobject(PyRef::steal(Py_BuildValue("(ii)", 0, 5)));
  const Value key = handle_from_pyobject(PyRef::steal(PyUnicode_FromString("k")));
  struct Case {
    const char* what;
    std::vector<Instruction> bytecode;
    std::vector<uint32_t> ran;  // the indices of the instructions run, in order
  } cases[] = {
      {"xs[1] and xs[0]: two reads, each with its ToBool and jump",
       {{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::ItemOfLocal, 0}, {Op::LoadConst, 3}, {Op::GetItem, 0},
        {Op::ToBool, 0}, {Op::JumpIfFalseOrPop, 10}, {Op::ItemOfLocal, 0}, {Op::LoadConst, 4}, {Op::GetItem, 0},
        {Op::ToBool, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"d[k] = d[k] + 1, twice",
       {{Op::BuildDict, 0}, {Op::StoreLocal, 0}, {Op::LoadConst, 1}, {Op::StoreLocal, 1}, {Op::LoadLocal, 0},
        {Op::LoadLocal, 1}, {Op::LoadConst, 3}, {Op::SetItem, 0}, {Op::LoadLocal, 0}, {Op::LoadLocal, 1},
        {Op::ItemOfLocal, 0}, {Op::LoadLocal, 1}, {Op::GetItem, 0}, {Op::LoadConst, 3}, {Op::Add, 0},
        {Op::SetItem, 0}, {Op::LoadLocal, 0}},
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}},
  };
  for (Case& c : cases) {
    std::vector<uint32_t> lines;
    for (size_t k = 0; k < c.bytecode.size(); ++k) lines.push_back(static_cast<uint32_t>(10 * k));
    CodeRef code = make_code({.bytecode = c.bytecode,
                              .constants = {clone_value(pair), clone_value(key), small_int(0), small_int(1),
                                            small_int(0)},
                              .nlocals = 2,
                              .line_table = lines});
    machine().instruction_count = 1000;
    RunResult r = call(code);
    ASSERT_TRUE(r) << c.what;
    release_value(nullptr, *r);
    EXPECT_EQ(machine().instruction_count, 1000 + c.ran.size()) << c.what;
    expect_polls_land_on(code, c.ran, c.what);
  }
  release_value(nullptr, pair);
  release_value(nullptr, key);
}

// `len(x)` of the builtin over a local: once the name's place is remembered it runs as one
// step that still counts three instructions, and a step that would reach the poll runs
// instruction by instruction, so an interrupt is seen at the same count as ever.
TEST_F(DispatchLoopTest, BuiltinLenOfALocalCountsItsInstructionsAndMeetsThePoll) {
  ASSERT_FALSE(host_->globals->write().bind("len", py_value("len")));
  CodeRef code = make_code({.bytecode = {{Op::LoadScope, 0}, {Op::LoadLocal, 0}, {Op::Call, 1}},
                            .names = {"len"},
                            .nlocals = 1,
                            .nargs = 1});
  for (int run = 0; run < 3; ++run) {
    const uint64_t before = machine().instruction_count;
    RunResult r = call(code, {py_value("'abcd'")});
    ASSERT_TRUE(r) << run;
    EXPECT_EQ(*r, small_int(4)) << run;
    EXPECT_EQ(machine().instruction_count - before, 3u) << run;
  }
  machine().instruction_count = 65536 - 2;  // the LoadLocal after LoadScope is the 65,536th
  machine().interrupt->store(true);
  RunResult r = call(code, {py_value("'abcd'")});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VMErrorKind::Interrupted);
  EXPECT_EQ(machine().instruction_count, 65536u);
}

// A block opened at the end of the locals saves nothing and is only counted, yet it closes in
// its turn among real snapshots, and a caught error drops those opened after the handler.
// Two locals; constants 3, 4, 7 and an exception.
TEST_F(DispatchLoopTest, BareBlocksCloseInTheirTurn) {
  struct Case {
    const char* what;
    std::vector<Instruction> bytecode;
    Value expected;
  } cases[] = {
      {"a snapshot taken inside a bare block is restored by the first PopBlock",
       {{Op::PushBlock, 2}, {Op::PushBlock, 1}, {Op::LoadConst, 2}, {Op::StoreLocal, 1}, {Op::PopBlock, 0},
        {Op::LoadLocal, 1}, {Op::PopBlock, 0}},
       kNil},
      {"bare blocks opened after a handler close with the error it catches",
       {{Op::LoadConst, 0}, {Op::StoreLocal, 1}, {Op::PushBlock, 1}, {Op::LoadConst, 1}, {Op::StoreLocal, 1},
        {Op::SetupExcept, 9}, {Op::PushBlock, 2}, {Op::LoadConst, 3}, {Op::Raise, 0}, {Op::PopBlock, 0},
        {Op::LoadLocal, 1}},
       small_int(3)},
      {"a handler set inside a bare block leaves it open for the PopBlock after the catch",
       {{Op::LoadConst, 0}, {Op::StoreLocal, 1}, {Op::PushBlock, 1}, {Op::LoadConst, 1}, {Op::StoreLocal, 1},
        {Op::PushBlock, 2}, {Op::SetupExcept, 9}, {Op::LoadConst, 3}, {Op::Raise, 0}, {Op::PopBlock, 0},
        {Op::LoadLocal, 1}},
       small_int(4)},
  };
  for (Case& c : cases) {
    RunResult r = call(make_code({.bytecode = c.bytecode,
                                  .constants = {small_int(3), small_int(4), small_int(7), py_value("ValueError('x')")},
                                  .nlocals = 2}));
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.expected) << c.what;
  }
}

// A block over nil slots needs no snapshot, observed or not: an observed pass (a trace being
// recorded, a profile) that took one would leave the frame's slot a rare record for good.
TEST_F(DispatchLoopTest, ObservedBlocksTakeSnapshotsOnlyWhereUnobservedOnesDo) {
  struct Case {
    const char* what;
    std::vector<Instruction> bytecode;
    Value expected;
    bool snapshot;  // the run leaves the first frame a rare record
  } cases[] = {
      {"a block over nil slots",
       {{Op::LoadConst, 0}, {Op::StoreLocal, 0}, {Op::PushBlock, 1}, {Op::LoadConst, 1}, {Op::StoreLocal, 1},
        {Op::PopBlock, 0}, {Op::LoadLocal, 1}},
       kNil, false},
      {"a block over a set slot",
       {{Op::LoadConst, 0}, {Op::StoreLocal, 1}, {Op::PushBlock, 1}, {Op::LoadConst, 1}, {Op::StoreLocal, 1},
        {Op::PopBlock, 0}, {Op::LoadLocal, 1}},
       small_int(3), true},
      {"a block over a set slot inside one over nil slots",
       {{Op::PushBlock, 1}, {Op::LoadConst, 0}, {Op::StoreLocal, 1}, {Op::PushBlock, 1}, {Op::LoadConst, 1},
        {Op::StoreLocal, 1}, {Op::PopBlock, 0}, {Op::LoadLocal, 1}, {Op::StoreLocal, 0}, {Op::PopBlock, 0},
        {Op::LoadLocal, 0}},
       small_int(3), true},
  };
  for (Case& c : cases) {
    for (bool observed : {false, true}) {
      machine().first_frame.rare_state.reset();
      machine().hooks.profile_enabled = observed ? 1 : 0;
      RunResult r = call(make_code({.bytecode = c.bytecode, .constants = {small_int(3), small_int(4)}, .nlocals = 2}));
      machine().hooks.profile_enabled = 0;
      ASSERT_TRUE(r) << c.what << (observed ? ", observed" : "");
      EXPECT_EQ(*r, c.expected) << c.what << (observed ? ", observed" : "");
      EXPECT_EQ(machine().first_frame.rare_state != nullptr, c.snapshot) << c.what << (observed ? ", observed" : "");
    }
  }
}

TEST_F(DispatchLoopTest, ExitCodes) {
  struct Case {
    CodeSpec code;
    int32_t exit_code;
  } cases[] = {
      {{.bytecode = {{Op::LoadConst, 0}, {Op::Exit, 1}}, .constants = {py_value("'bye'")}}, 1},
      {{.bytecode = {{Op::LoadConst, 0}, {Op::Exit, 1}}, .constants = {small_int(-2)}}, -2},
      {{.bytecode = {{Op::Exit, 1}}}, 1},
      {{.bytecode = {{Op::LoadConst, 0}, {Op::Exit, 0}}, .constants = {small_int(5)}}, 0},
  };
  for (Case& c : cases) {
    RunResult r = call(make_code(std::move(c.code)));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VMErrorKind::Exit);
    EXPECT_EQ(r.error().exit_code(), c.exit_code);
  }
  EXPECT_FALSE(machine().last_error) << "Exit leaves no error context";
}

// Halt of a callee ends the whole run; the suspended caller is released with it.
TEST_F(DispatchLoopTest, HaltInsideACalleeEndsTheRun) {
  CodeRef caller = make_code({.bytecode = {{Op::LoadConst, 0}, {Op::Nop, 0}}, .constants = {py_value("object()")}});
  Frame outer = new_frame(caller);
  outer.stack.push_back(clone_value(caller->constants[0].get()));
  machine().frames.push_back(std::move(outer));
  RunResult r = call(make_code({.bytecode = {{Op::LoadConst, 0}, {Op::Halt, 0}}, .constants = {small_int(3)}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, small_int(3));
  EXPECT_TRUE(machine().frames.empty());
}

TEST_F(DispatchLoopTest, HaltCopiesModuleLocalsIntoKnownGlobals) {
  machine().globals.emplace("known", small_int(0));
  machine().globals.emplace("unset", small_int(1));
  CodeRef code = make_code({.bytecode = {{Op::LoadConst, 0},
                                         {Op::StoreLocal, 0},
                                         {Op::LoadConst, 1},
                                         {Op::StoreLocal, 2},
                                         {Op::Halt, 0}},
                            .constants = {py_value("'v'"), small_int(9)},
                            .nlocals = 3,
                            .slots = {{"known", 0}, {"unset", 1}, {"fresh", 2}}});
  ASSERT_TRUE(call(code));
  PyRef known = to_pyobject(machine().globals.at("known"));
  EXPECT_EQ(PyUnicode_AsUTF8(known.get()), std::string("v"));
  EXPECT_EQ(machine().globals.at("unset"), small_int(1)) << "a nil local is not copied";
  EXPECT_FALSE(machine().globals.contains("fresh")) << "only names already in the table";
  release_vm_functions(machine());
}

// A module-level variable with a local slot is written into its slot, the VM's globals table
// and the host's globals, each holding its own reference.
TEST_F(DispatchLoopTest, StoreScopeWritesSlotGlobalsTableAndHost) {
  Value list = py_value("[]");
  CodeRef code = make_code({.bytecode = {{Op::LoadConst, 0},
                                         {Op::StoreScope, 0},
                                         {Op::LoadConst, 0},
                                         {Op::StoreScope, 1},
                                         {Op::LoadLocal, 4}},
                            .constants = {list},
                            .names = {"x", "y"},
                            .nlocals = 1,
                            .slots = {{"x", 0}, {"y", 4}}});
  RunResult r = call(code);
  ASSERT_TRUE(r);
  EXPECT_TRUE(value_is(*r, list)) << "the slot beyond the locals was grown into";
  release(*r);
  ASSERT_TRUE(machine().globals.contains("x"));
  ASSERT_TRUE(host_global("x"));
  EXPECT_TRUE(value_is(*host_global("y"), list));
  // Constant, globals table (x, y) and host (x, y): five references to one slot.
  for (const SlotSnapshot& s : object_table().snapshot())
    if (s.index == list.index()) {
      EXPECT_EQ(s.refcount, 5u);
    }
  release_vm_functions(machine());
}

// The remembered store's check of the name at its entry, a word at a time: every length up to
// past two words, two copies of one name in separate buffers, and one byte changed at the
// start, the middle and the end (each word and the overlapping tail read).
TEST(StoredNameTest, NamesOfEveryLengthCompareByteForByte) {
  for (std::size_t n = 0; n <= 19; ++n) {
    std::string name;
    for (std::size_t i = 0; i < n; ++i) name.push_back(static_cast<char>('a' + i));
    const std::string copy = name;
    EXPECT_TRUE(name_cache_detail::stored_name_is(name, copy)) << n;
    EXPECT_FALSE(name_cache_detail::stored_name_is(name, copy + "z")) << n;
    for (std::size_t at : {std::size_t{0}, n / 2, n - 1}) {
      if (n == 0) break;
      std::string other = copy;
      other[at] = '#';
      EXPECT_FALSE(name_cache_detail::stored_name_is(name, other)) << n << " at " << at;
    }
  }
}

TEST_F(DispatchLoopTest, NameSearchOrder) {
  machine().globals.emplace("shared", small_int(1));
  ScopeBindings bindings = new_scope_bindings();
  bindings.emplace("shared", small_int(2));
  NativeScopeRef scope = new_native_scope(std::move(bindings), ScopeParent::none());
  CodeRef scope_first = make_code({.bytecode = {{Op::LoadScope, 0}}, .names = {"shared"}});
  CodeRef globals_only = make_code({.bytecode = {{Op::LoadGlobal, 0}}, .names = {"shared"}});
  std::vector<Value> none;
  RunResult a = call_code(machine(), scope_first, none, host(), scope);
  RunResult b = call_code(machine(), globals_only, none, host(), scope);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, small_int(2)) << "a native closure scope comes before the globals table";
  EXPECT_EQ(*b, small_int(1)) << "LoadGlobal never looks at closure scopes";
  RunResult missing = call(make_code({.bytecode = {{Op::LoadScope, 0}}, .names = {"absent"}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(fmt_vm_error(missing.error()), "NameError: name 'absent' is not defined");
  release_vm_functions(machine());
}

// One code object run again and again: every run must see the names as they are now, whatever
// an earlier run of the same instruction found.
TEST_F(DispatchLoopTest, RepeatedNameLookupsSeeEveryChange) {
  machine().globals.emplace("name", small_int(1));
  ScopeBindings declared = new_scope_bindings();
  declared.emplace("name", kNil);  // declared but still unbound
  NativeScopeRef scope = new_native_scope(std::move(declared), ScopeParent::none());
  ScopeBindings bound = new_scope_bindings();
  bound.emplace("name", small_int(3));
  NativeScopeRef other = new_native_scope(std::move(bound), ScopeParent::none());
  CodeRef load_scope = make_code({.bytecode = {{Op::LoadScope, 0}}, .names = {"name"}});
  CodeRef load_global = make_code({.bytecode = {{Op::LoadGlobal, 0}}, .names = {"name"}});
  auto run = [&](const CodeRef& code, NativeScopeRef s) -> std::optional<Value> {
    std::vector<Value> none;
    RunResult r = call_code(machine(), code, none, host(), std::move(s));
    if (!r) return std::nullopt;
    return *r;
  };

  for (int twice = 0; twice < 2; ++twice) {
    EXPECT_EQ(run(load_scope, scope), small_int(1)) << "a nil binding is passed by";
    EXPECT_EQ(run(load_scope, other), small_int(3)) << "the same code under another scope";
    EXPECT_EQ(run(load_global, other), small_int(1));
  }
  ASSERT_TRUE(scope_set_existing(*scope, "name", small_int(2), nullptr));
  EXPECT_EQ(run(load_scope, scope), small_int(2)) << "the binding filled since";

  // The global moves behind another entry, then goes away (each change of the table's names
  // noted, as every writer of the table does).
  for (int twice = 0; twice < 2; ++twice) EXPECT_EQ(run(load_scope, nullptr), small_int(1));
  machine().globals.erase("name");
  machine().globals.emplace("before", small_int(7));
  machine().globals.emplace("name", small_int(5));
  host::note_names_changed();
  EXPECT_EQ(run(load_scope, nullptr), small_int(5));
  EXPECT_EQ(run(load_global, nullptr), small_int(5));
  machine().globals.erase("name");
  host::note_names_changed();
  EXPECT_FALSE(run(load_global, nullptr)) << "NameError, not the entry now in its place";
  EXPECT_FALSE(run(load_scope, nullptr)) << "NameError, not the entry now in its place";
  EXPECT_EQ(run(load_scope, other), small_int(3));
  release_vm_functions(machine());
}

TEST_F(DispatchLoopTest, StoreLocalReleasesWhatItReplaces) {
  Value object = py_value("object()");
  // Overwrite with a new reference, store the word the slot holds, and store beyond the locals.
  CodeRef code = make_code({.bytecode = {{Op::LoadConst, 0},
                                         {Op::StoreLocal, 0},
                                         {Op::LoadLocal, 0},
                                         {Op::StoreLocal, 0},
                                         {Op::LoadConst, 0},
                                         {Op::StoreLocal, 0},
                                         {Op::LoadConst, 0},
                                         {Op::StoreLocal, 7}},
                            .constants = {object},
                            .nlocals = 1});
  ASSERT_TRUE(call(code));
  // The run is over and its frame released: only the constant holds the object.
  for (const SlotSnapshot& s : object_table().snapshot())
    if (s.index == object.index()) {
      EXPECT_EQ(s.refcount, 1u);
    }
}

TEST_F(DispatchLoopTest, RunFramesWithoutFramesIsNil) {
  RunResult r = run_frames(machine(), host());
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kNil);
}

// A catchable error with suspended callers walks them (none handles it here) and releases
// every frame; so does an uncatchable one.
TEST_F(DispatchLoopTest, UnhandledErrorsReleaseEveryFrame) {
  for (auto failing : {Instruction{Op::LoadScope, 3}, Instruction{Op::Exit, 0}}) {
    CodeRef caller = make_code({.bytecode = {{Op::Nop, 0}}, .constants = {py_value("[0]")}});
    Frame outer = new_frame(caller);
    outer.stack.push_back(clone_value(caller->constants[0].get()));
    machine().frames.push_back(std::move(outer));
    machine().frames.push_back(new_frame(make_code({.bytecode = {failing}})));
    RunResult r = run_frames(machine(), host());
    ASSERT_FALSE(r);
    EXPECT_TRUE(machine().frames.empty());
  }
}

TEST_F(DispatchLoopTest, CallFunctionValueChecksTheFunctionAndRestoresTheOuterRun) {
  for (int i = 0; i < 3; ++i)
    machine().functions.add({make_code({.bytecode = {{Op::LoadLocal, 0}}, .nlocals = 1, .nargs = 1}), {}, {}});
  machine().frames.push_back(new_frame(make_code({.bytecode = {{Op::Nop, 0}}})));
  machine().call_stack.push_back({"outer", 5});
  machine().recorded_loop_header = 7;
  machine().traced_function_key = "fn_outer";

  RunResult bad = call_function_value(machine(), function_value(3), small_int(1), host());
  ASSERT_FALSE(bad);
  EXPECT_EQ(fmt_vm_error(bad.error()), "invalid function index 3 (table has 3 entries)");

  RunResult ok = call_function_value(machine(), function_value(1), small_int(42), host());
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, small_int(42));
  EXPECT_EQ(machine().frames.size(), 1u);
  ASSERT_EQ(machine().call_stack.size(), 1u);
  EXPECT_EQ(machine().call_stack[0].name(), "outer");
  EXPECT_EQ(machine().recorded_loop_header, 7u);
  EXPECT_EQ(machine().traced_function_key, "fn_outer");
  release_frame(machine().frame_pool, std::move(machine().frames.back()), nullptr);
  machine().frames.clear();
}

// The run a Python callable starts on the VM whose instruction called it: inside a callee of
// the outer run, with callers and records of its own, and its frames' returns end it there.
struct NestedRun {
  VM* vm = nullptr;
  host::HostHandle host;
  CodeRef code;
  std::size_t frames_seen = 0;
  std::size_t records_seen = 0;
};
NestedRun* nested_run = nullptr;

PyObject* run_nested(PyObject*, PyObject*) {
  nested_run->frames_seen = nested_run->vm->frames.size();
  nested_run->records_seen = nested_run->vm->call_stack.size();
  RunResult r = call_code(*nested_run->vm, nested_run->code, {}, nested_run->host, nullptr);
  if (!r) {
    PyErr_SetString(PyExc_RuntimeError, "the nested run failed");
    return nullptr;
  }
  PyRef object = to_pyobject(*r);
  release_vm_value(*nested_run->vm, *r);
  return object.release();
}

TEST_F(DispatchLoopTest, ARunNestedInAnInstructionOfTheSameVmKeepsTheOuterRunsFrames) {
  static PyMethodDef nested_def = {"nested", run_nested, METH_O, nullptr};
  PyRef callable = PyRef::steal(PyCFunction_New(&nested_def, nullptr));
  auto callable_word = from_pyobject(callable.get());
  ASSERT_TRUE(callable_word);
  // 0: () => 40; 1: () => nested(0) + 1, calling back into this VM, which runs 2: () => 0() * 2.
  machine().functions.add({make_code({.bytecode = {{Op::LoadConst, 0}, {Op::Return, 0}}, .constants = {small_int(40)}}),
                           {}, {}});
  machine().functions.add({make_code({.bytecode = {{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::Call, 1},
                                                   {Op::LoadConst, 2}, {Op::Add, 0}, {Op::Return, 0}},
                                      .constants = {*callable_word, small_int(0), small_int(1)}}),
                           {}, {}});
  CodeRef nested_main = make_code({.bytecode = {{Op::LoadConst, 0}, {Op::Call, 0}, {Op::LoadConst, 1},
                                                {Op::Mul, 0}, {Op::Return, 0}},
                                   .constants = {function_value(0), small_int(2)}});
  NestedRun target{&machine(), host(), nested_main};
  nested_run = &target;
  // Twice: the second run finds the frame stack's slots as the first left them.
  for (int round = 0; round < 2; ++round) {
    RunResult r = call(make_code({.bytecode = {{Op::LoadConst, 0}, {Op::Call, 0}, {Op::Return, 0}},
                                  .constants = {function_value(1)}}));
    ASSERT_TRUE(r) << fmt_vm_error(r.error());
    EXPECT_EQ(*r, small_int(81));
    EXPECT_EQ(target.frames_seen, 1u);  // the outer run's first frame waits on function 1
    EXPECT_EQ(target.records_seen, 1u);
    EXPECT_TRUE(machine().frames.empty());
    EXPECT_FALSE(machine().frames.has_running());
  }
  nested_run = nullptr;
}

TEST_F(DispatchLoopTest, OperatorsFallBackOnPython) {
  RunResult joined = call(make_code({.bytecode = {{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::Add, 0}},
                                     .constants = {py_value("'ab'"), py_value("'cd'")}}));
  ASSERT_TRUE(joined);
  PyRef text = to_pyobject(*joined);
  EXPECT_EQ(PyUnicode_AsUTF8(text.get()), std::string("abcd"));
  release(*joined);

  RunResult mixed = call(make_code({.bytecode = {{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::Add, 0}},
                                    .constants = {small_int(1), py_value("'x'")}}));
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().kind(), VMErrorKind::TypeError);

  RunResult less = call(make_code({.bytecode = {{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::Lt, 0}},
                                   .constants = {value_from_float(1.5), small_int(2)}}));
  ASSERT_TRUE(less);
  EXPECT_EQ(*less, kTrue);
}

}  // namespace
}  // namespace velmor::vm

namespace velmor::vm {
namespace {

class DebuggerPauseTest : public testing::VmTest {
 protected:
  // A callback that records each pause's start_byte and answers `answer`.
  void arm(int answer) {
    PyRef globals = PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    std::string source = "seen = []\ndef callback(at, local_values, call_stack):\n    seen.append(at)\n    return " +
                         std::to_string(answer) + "\n";
    PyRef r = PyRef::steal(PyRun_String(source.c_str(), Py_file_input, globals.get(), globals.get()));
    ASSERT_TRUE(r);
    seen_ = PyRef::borrow(PyDict_GetItemString(globals.get(), "seen"));
    set_debug_callback(machine(), PyRef::borrow(PyDict_GetItemString(globals.get(), "callback")));
  }
  std::vector<long> pauses() {
    std::vector<long> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(seen_.get()); ++i)
      out.push_back(PyLong_AsLong(PyList_GET_ITEM(seen_.get(), i)));
    return out;
  }
  void TearDown() override {
    seen_.reset();
    set_debug_callback(machine(), PyRef());
    VmTest::TearDown();
  }
  PyRef seen_;
};

// One pause per visit of a breakpoint position, however many instructions it has.
TEST_F(DebuggerPauseTest, BreakpointPositionPausesOncePerVisit) {
  arm(1);
  machine().debug_breakpoints.insert(10);
  CodeRef code = make_code({.bytecode = std::vector<Instruction>(5, Instruction{OpCode::Nop, 0}),
                            .line_table = {10, 10, 10, 20, 10}});
  ASSERT_TRUE(call(code));
  EXPECT_EQ(pauses(), (std::vector<long>{10, 10}));
}

TEST_F(DebuggerPauseTest, StepIntoPausesAfterEveryInstruction) {
  arm(2);
  CodeRef code = make_code(
      {.bytecode = {{OpCode::Breakpoint, 0}, {OpCode::Nop, 0}, {OpCode::Nop, 0}}, .line_table = {1, 2, 3}});
  ASSERT_TRUE(call(code));
  EXPECT_EQ(pauses(), (std::vector<long>{1, 2, 3}));
  EXPECT_EQ(machine().hooks.step_mode, 2);
}

}  // namespace
}  // namespace velmor::vm
