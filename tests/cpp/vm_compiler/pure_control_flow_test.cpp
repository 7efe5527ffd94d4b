// Blocks, conditionals, loops and early exits of the pure compiler: golden listings, the range
// fast path and its fallback to the general loop, the deferral of module-level scope writes,
// and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ir/ir.h"
#include "pure_compiler_support.h"

namespace velmor::engine {
namespace {

using namespace velmor::engine::testing;
using ir::IROpCode;

// Takes exactly a condition and a body, the two arguments that OpWhile requires.
ir::IR while_(ir::IR cond, ir::IR body) { return op(IROpCode::OpWhile, nodes(std::move(cond), std::move(body))); }

struct ControlFlowGolden {
  std::string name;
  ir::IR prog;
  std::string code;
};

// Compares only the instructions. Constants and names show through the operands that index them.
void check_goldens(std::vector<ControlFlowGolden>& goldens) {
  for (const ControlFlowGolden& g : goldens) {
    auto code = compile_ok(g.prog);
    EXPECT_EQ(listing(code), g.code) << g.name;
  }
}

TEST(PureControlFlow, GoldenListings) {
  std::vector<ControlFlowGolden> g;
  // Slot 0 is the accumulator and slot 1 holds `x`. Each pass keeps `x` in its slot and writes it
  // to the scope just before `Jump 3`; the exit at 12 writes it once more. The PushBlock operand
  // is the top bit plus, in these rows, the number of slots already taken: 1 here, for the
  // accumulator.
  g.push_back({"module-level while whose value is used: accumulator, block marks, flushes",
               program(while_(ref("c"), block(assign("x", ir::make_int(1))))),
               "LoadConst 0\nStoreLocal 0\nPushBlock 2147483649\nLoadScope 0\nJumpIfFalse 12\n"
               "LoadConst 1\nDupTop 0\nStoreLocal 1\nStoreLocal 0\nLoadLocal 1\nStoreScope 1\nJump 3\n"
               "LoadLocal 1\nStoreScope 1\nPopBlock 1\nLoadLocal 0\nHalt 0\n"});
  g.push_back({"a while statement that is not the last one has no accumulator",
               program(while_(ref("c"), block(ref("b"))), ir::make_int(0)),
               "PushBlock 2147483648\nLoadScope 0\nJumpIfFalse 6\nLoadScope 1\nPopTop 0\nJump 1\nPopBlock 1\n"
               "LoadConst 0\nHalt 0\n"});
  // Inside the loop, the end of the `then` branch jumps straight to the loop head at 5, not past
  // the else branch to another jump. The `if` without else simply falls through to instruction 4
  // with the stack unchanged.
  g.push_back({"an if statement leaves nothing on the stack: no nil for the missing else, no pop",
               parse_program("if a { b }\nwhile e { if f { g } else { h } }\n0"),
               "LoadScope 0\nJumpIfFalse 4\nLoadScope 1\nPopTop 0\nPushBlock 2147483648\nLoadScope 2\n"
               "JumpIfFalse 15\nLoadScope 3\nJumpIfFalse 12\nLoadScope 4\nPopTop 0\nJump 5\nLoadScope 5\nPopTop 0\n"
               "Jump 5\nPopBlock 1\nLoadConst 0\nHalt 0\n"});
  // 65540 is 0x10004: the stop slot 1 from bit 16 up, and exit offset 4, counted from ForRangeInt
  // at 5 to the PopBlock at 9. ForRangeStep 65541 is 0x10005: step 1 above the 16-bit index 5 of
  // the loop head.
  g.push_back({"range(3) as a statement", parse_program("for i in range(3) { i }\n0"),
               "PushBlock 2147483648\nLoadConst 0\nStoreLocal 0\nLoadConst 1\nStoreLocal 1\nForRangeInt 65540\n"
               "LoadLocal 0\nPopTop 0\nForRangeStep 65541\nPopBlock 1\nLoadConst 0\nHalt 0\n"});
  // 98308 is 0x18004, the ascending form with bit 15 added, which leaves 15 bits for the exit
  // offset. 16646149 is 0xFE0005, where 0xFE is -2 as a signed byte.
  g.push_back({"descending range: bit 15 and the step byte 0xFE", parse_program("for i in range(10, 0, -2) { i }\n0"),
               "PushBlock 2147483648\nLoadConst 0\nStoreLocal 0\nLoadConst 1\nStoreLocal 1\nForRangeInt 98308\n"
               "LoadLocal 0\nPopTop 0\nForRangeStep 16646149\nPopBlock 1\nLoadConst 1\nHalt 0\n"});
  // 300 doesn't fit the signed step byte, so the increment is spelled out as load, add, store and
  // jump. The exit offset grows to 8 to get past these instructions.
  g.push_back({"a step beyond a byte takes the long increment", parse_program("for i in range(0, 1000, 300) { i }\n0"),
               "PushBlock 2147483648\nLoadConst 0\nStoreLocal 0\nLoadConst 1\nStoreLocal 1\nForRangeInt 65544\n"
               "LoadLocal 0\nPopTop 0\nLoadLocal 0\nLoadConst 2\nAdd 0\nStoreLocal 0\nJump 5\nPopBlock 1\n"
               "LoadConst 0\nHalt 0\n"});
  // The jump goes to the ForRangeStep at 7. Going to the head at 5 would skip the increment and
  // repeat the same value for ever.
  g.push_back({"continue in a range loop goes to the increment", parse_program("for i in range(3) { continue }\n0"),
               "PushBlock 2147483648\nLoadConst 0\nStoreLocal 0\nLoadConst 1\nStoreLocal 1\nForRangeInt 65539\n"
               "Jump 7\nForRangeStep 65541\nPopBlock 1\nLoadConst 0\nHalt 0\n"});
  // An exhausted ForIter arrives at the PopBlock without its iterator, so `break` must pop it
  // first to reach 10 with the same stack depth. `continue` goes back to ForIter, which still
  // needs it.
  g.push_back({"break pops the iterator of a general loop, continue does not",
               parse_program("for x in xs { if x { break } else { continue } }\n0"),
               "PushBlock 2147483648\nLoadScope 0\nGetIter 0\nForIter 10\nStoreLocal 0\nLoadLocal 0\n"
               "JumpIfFalse 9\nPopTop 0\nJump 10\nJump 3\nPopBlock 1\nLoadConst 0\nHalt 0\n"});
  // The old `i` is saved in slot 1 before the loop and copied back after it. `j` had no earlier
  // value, so its slot 2 is given up and the final `j` is looked up in the scope.
  g.push_back({"a variable that existed gets its old value back; one that did not is dead",
               parse_program("i = 5\nfor i in xs { i }\nfor j in xs { j }\ni + j"),
               "LoadConst 0\nDupTop 0\nDupTop 0\nStoreLocal 0\nStoreScope 0\nPopTop 0\n"
               "LoadLocal 0\nStoreLocal 1\nPushBlock 2147483650\nLoadScope 1\nGetIter 0\nForIter 16\nStoreLocal 0\n"
               "LoadLocal 0\nPopTop 0\nJump 11\nPopBlock 1\nLoadLocal 1\nStoreLocal 0\n"
               "PushBlock 2147483650\nLoadScope 1\nGetIter 0\nForIter 27\nStoreLocal 2\nLoadLocal 2\nPopTop 0\n"
               "Jump 22\nPopBlock 1\nLoadLocal 0\nLoadScope 2\nAdd 0\nHalt 0\n"});
  g.push_back({"starred for target", parse_program("for (a, *b) in xs { a }\n0"),
               "PushBlock 2147483648\nLoadScope 0\nGetIter 0\nForIter 10\nUnpackEx 256\nStoreLocal 0\nStoreLocal 1\n"
               "LoadLocal 0\nPopTop 0\nJump 3\nPopBlock 1\nLoadConst 0\nHalt 0\n"});
  // Unpacking leaves the first element on top: `a` is stored first, which exposes the inner pair
  // for the second UnpackSequence.
  g.push_back({"nested tuple target", program(op(IROpCode::OpFor, nodes(tuple(ref("a"), tuple(ref("b"), ref("c"))),
                                                                        ref("rows"), block())),
                                                ir::make_int(0)),
               "PushBlock 2147483648\nLoadScope 0\nGetIter 0\nForIter 10\nUnpackSequence 2\nStoreLocal 0\n"
               "UnpackSequence 2\nStoreLocal 1\nStoreLocal 2\nJump 3\nPopBlock 1\nLoadConst 0\nHalt 0\n"});
  // As the last statement, the `if` has to yield a value, so here the missing else does load nil
  // and the taken branch jumps over it.
  g.push_back({"if c { a }", program(op(IROpCode::OpIf, nodes(tuple(tuple(ref("c"), block(ref("a"))))))),
               "LoadScope 0\nJumpIfFalse 4\nLoadScope 1\nJump 5\nLoadConst 0\nHalt 0\n"});
  g.push_back({"an empty branch list yields nil without compiling the else part",
               program(op(IROpCode::OpIf, nodes(list(), block(ref("never"))))), "LoadConst 0\nHalt 0\n"});
  // The first DupTop pair serves the local slot and the scope, and the remaining copy is the
  // assignment's own value, popped as a statement. The block's result survives PopBlock and is
  // popped after it.
  g.push_back({"module-level block; a name declared in it is read from the scope after it",
               program(block(assign("x", ir::make_int(1)), ref("x")), ref("x")),
               "PushBlock 2147483648\nLoadConst 0\nDupTop 0\nDupTop 0\nStoreLocal 0\nStoreScope 0\nPopTop 0\n"
               "LoadLocal 0\nPopBlock 1\nPopTop 0\nLoadScope 0\nHalt 0\n"});
  g.push_back({"an empty block is nil alone", program(block()), "LoadConst 0\nHalt 0\n"});
  check_goldens(g);
}

TEST(PureControlFlow, ModuleStoresAreDeferredOnlyWhenNothingInTheLoopCanReadTheScope) {
  // Hides an expression inside a dictionary display, to show that the search for calls looks into
  // keys and values of such nodes as well.
  auto dict_with = [](ir::IR value) {
    ir::DictEntries e;
    e.push_back({str("k"), std::move(value)});
    return ir::make_dict(std::move(e));
  };
  std::vector<ControlFlowGolden> g;
  // `y` is written to its slot without a DupTop, and the scope store comes only before `Jump 1`
  // and again at the exit, instruction 10.
  g.push_back({"deferred: the store stays in its slot until the end of the iteration",
               program(while_(ref("c"), block(assign("y", dict_with(ref("v"))))), ir::make_int(0)),
               "PushBlock 2147483648\nLoadScope 0\nJumpIfFalse 10\nLoadConst 0\nLoadScope 1\nBuildDict 1\n"
               "StoreLocal 0\nLoadLocal 0\nStoreScope 2\nJump 1\nLoadLocal 0\nStoreScope 2\nPopBlock 1\n"
               "LoadConst 1\nHalt 0\n"});
  // The called function could read `y` from the scope, so the store must follow the assignment at
  // once. Nothing is pending at the exit then, and JumpIfFalse goes directly to PopBlock.
  g.push_back({"a call inside a dictionary display is seen",
               program(while_(ref("c"), block(assign("y", dict_with(call(ref("f")))))), ir::make_int(0)),
               "PushBlock 2147483648\nLoadScope 0\nJumpIfFalse 11\nLoadConst 0\nLoadScope 1\nCall 0\nBuildDict 1\n"
               "DupTop 0\nStoreLocal 0\nStoreScope 2\nJump 1\nPopBlock 1\nLoadConst 1\nHalt 0\n"});
  g.push_back({"a broadcast counts as a call",
               program(while_(ref("c"), block(assign("y", ir::make_broadcast({ref("xs"), ref("f"), std::nullopt,
                                                                              ir::BroadcastType::Lambda})))),
                       ir::make_int(0)),
               "PushBlock 2147483648\nLoadScope 0\nJumpIfFalse 10\nLoadScope 1\nLoadScope 2\nBroadcast 0\n"
               "DupTop 0\nStoreLocal 0\nStoreScope 3\nJump 1\nPopBlock 1\nLoadConst 0\nHalt 0\n"});
  // The body alone has no call, but the condition runs between two iterations and would see an old
  // `y` if the store waited.
  g.push_back({"a call in the condition runs every iteration too",
               program(while_(call(ref("f")), block(assign("y", ir::make_int(1)))), ir::make_int(0)),
               "PushBlock 2147483648\nLoadScope 0\nCall 0\nJumpIfFalse 9\nLoadConst 0\nDupTop 0\nStoreLocal 0\n"
               "StoreScope 1\nJump 1\nPopBlock 1\nLoadConst 1\nHalt 0\n"});
  check_goldens(g);
}

TEST(PureControlFlow, ALoopInsideATryNeverDefers) {
  // An exception leaving the loop mid-iteration reaches the handler, which may call functions
  // that read y from the scope.
  ir::IR handler = tuple(ir::make_none(), ir::make_none(), block(call(ref("report"))));
  // The try takes its body, a list of handlers and a third argument that is none here.
  auto code = compile_ok(program(op(IROpCode::OpTry, nodes(block(while_(ref("c"), block(assign("y", ir::make_int(1))))),
                                                           list(std::move(handler)), ir::make_none()))));
  // Looks only for the immediate store: the value is copied, put in its slot and written to the
  // scope right away. A deferred store would have a LoadLocal in front of StoreScope.
  EXPECT_NE(listing(code).find("DupTop 0\nStoreLocal 1\nStoreScope"), std::string::npos) << listing(code);
}

TEST(PureControlFlow, RangeLoopFallsBackToTheGeneralLoopWhenSlotsDoNotFitAByte) {
  ir::NodeList statements;
  // Fills slots 0 to 299, so the loop variable would need slot 300, more than the 255 that a byte
  // of the ForRangeInt operand can hold.
  for (int i = 0; i < 300; ++i) statements.push_back(assign(("v" + std::to_string(i)).c_str(), ir::make_int(i)));
  statements.push_back(op(IROpCode::OpFor, nodes(ref("i"), call(ref("range"), nodes(ir::make_int(3))), block(ref("i")))));
  statements.push_back(ir::make_int(0));
  auto code = compile_ok(ir::make_program(std::move(statements)));
  const std::string text = listing(code);
  EXPECT_EQ(text.find("ForRangeInt"), std::string::npos);
  // `range` is now an ordinary name, number 300 after `v0` to `v299`, and its argument 3 reuses
  // the constant that `v3` already put in slot 3.
  EXPECT_NE(text.find("LoadScope 300\nLoadConst 3\nCall 1\nGetIter 0\nForIter"), std::string::npos) << text;
  // Nothing of the abandoned attempt is left in the tables.
  ASSERT_EQ(code.varnames.size(), 301u);
  // The loop variable directly follows the 300 assigned names; a hidden stop slot from the fast
  // attempt would have added an entry.
  EXPECT_EQ(code.varnames[300], "i");
}

TEST(PureControlFlow, RangeLoopLongerThanItsExitOffsetIsCompiledAgainAsAGeneralLoop) {
  ir::NodeList body;
  // A lambda in the body makes a repeated compilation visible: if the first attempt were not
  // undone, its function code would be counted twice.
  body.push_back(assign("f", op(IROpCode::OpLambda, nodes(list(), block(ir::make_int(7))))));
  body.push_back(ir::make_string("only in the body"));
  // Each reference costs a LoadLocal and a PopTop, so the body has over 34000 instructions, beyond
  // the 32767 that a 15-bit exit offset can express.
  for (int k = 0; k < 17000; ++k) body.push_back(ref("i"));
  auto out = compile_program_ok(program(
      op(IROpCode::OpFor, nodes(ref("i"), call(ref("range"), nodes(ir::make_int(3))), op(IROpCode::OpBlock, std::move(body)))),
      ir::make_int(0)));
  const PureCodeObject& code = out.code;
  const std::string text = listing(code);
  EXPECT_EQ(text.find("ForRangeInt"), std::string::npos);
  ASSERT_EQ(out.function_codes.size(), 1u);  // the lambda compiled once more, not twice
  // Each constant once: 3, the tag-7 reference, the string and 0.
  EXPECT_EQ(constants(code), "3 | fn#0 | 'only in the body' | 0");
  // ForIter leaves to the PopBlock, and the body jumps back to the ForIter.
  size_t for_iter = 0;
  while (code.bytecode[for_iter].op != vm::OpCode::ForIter) ++for_iter;
  // Unlike the offset in ForRangeInt, this operand is an absolute index, so it can be used on the
  // bytecode directly.
  const uint32_t exit = code.bytecode[for_iter].arg;
  EXPECT_EQ(code.bytecode[exit].op, vm::OpCode::PopBlock);
  EXPECT_EQ(code.bytecode[exit - 1].op, vm::OpCode::Jump);
  EXPECT_EQ(code.bytecode[exit - 1].arg, for_iter);
}

TEST(PureControlFlow, RangeLoopWhoseHeadIsBeyondSixteenBitsUsesTheLongIncrement) {
  ir::NodeList statements;
  // Each literal statement is a LoadConst and a PopTop, 66000 instructions in all, which puts the
  // loop head above 65535.
  for (int k = 0; k < 33000; ++k) statements.push_back(ir::make_int(0));
  statements.push_back(op(IROpCode::OpFor, nodes(ref("i"), call(ref("range"), nodes(ir::make_int(3))), block(ref("i")))));
  statements.push_back(ir::make_int(0));
  auto code = compile_ok(ir::make_program(std::move(statements)));
  const size_t head = 66000 + 5;  // the statements, PushBlock, start, stop
  ASSERT_EQ(code.bytecode[head].op, vm::OpCode::ForRangeInt);
  // Cuts the listing at the last ForRangeInt, so the thousands of lines before it stay out of the
  // comparison.
  const std::string tail = listing(code).substr(listing(code).rfind("ForRangeInt"));
  // The exit offset is relative and still fits, so the fast head is kept. Only ForRangeStep, with
  // 16 bits for the index of the head, has to give way to a plain Jump. The step 1 is constant 2,
  // after 0 and 3.
  EXPECT_EQ(tail, "ForRangeInt 65544\nLoadLocal 0\nPopTop 0\nLoadLocal 0\nLoadConst 2\nAdd 0\nStoreLocal 0\nJump " +
                      std::to_string(head) + "\nPopBlock 1\nLoadConst 0\nHalt 0\n");
}

TEST(PureControlFlow, Errors) {
  struct Case {
    ir::IR prog;
    std::string text;
  };
  // The loop and return rows sit at module level with nothing around them, which is what makes
  // `break`, `continue` and `return` errors here.
  Case cases[] = {
      {parse_program("for i in range(0, 10, k) { i }"), "ValueError: non-literal step"},
      {parse_program("for i in range() { i }"), "TypeError: range expected at least 1 argument, got 0"},
      {program(op(IROpCode::OpBreak)), "SyntaxError: 'break' outside loop"},
      {program(op(IROpCode::OpContinue)), "SyntaxError: 'continue' outside loop"},
      {program(op(IROpCode::OpReturn, nodes(ir::make_int(1)))), "SyntaxError: 'return' outside function"},
      {program(op(IROpCode::OpIf)), "SyntaxError: if requires 1 args, got 0"},
      {program(op(IROpCode::OpWhile, nodes(ref("c")))), "SyntaxError: while requires 2 args, got 1"},
      {program(op(IROpCode::OpFor, nodes(ref("i"), ref("xs")))), "SyntaxError: for requires 3 args, got 2"},
      // A target that would store nothing leaves the item above the iterator: refused.
      {program(op(IROpCode::OpFor, nodes(list(ref("a"), ref("b")), ref("xs"), block()))),
       "SyntaxError: cannot assign to List in a for-loop target"},
      {program(op(IROpCode::OpFor,
                  nodes(tuple(ref("a"), op(IROpCode::GetAttr, nodes(ref("o"), str("f")))), ref("xs"), block()))),
       "SyntaxError: cannot assign to GetAttr in a for-loop target"},
  };
  for (auto& c : cases) EXPECT_EQ(compile_error_text(c.prog), c.text);
}

TEST(PureControlFlow, NonLiteralStepFailsBeforeTheLoopEmitsAnything) {
  PureCompiler c = new_pure_compiler();
  auto loop = parse_program("for i in range(0, 10, k) { i }");
  // Compiles the loop node alone instead of the whole program, so the compiler's current state can
  // be inspected after the failure.
  auto r = pure_compile_node(c, loop.list()[0]);
  ASSERT_FALSE(r);
  // The step has to be checked before the PushBlock is emitted and before slots are taken for the
  // variable and the stop value; otherwise a failed loop would leave both behind.
  EXPECT_TRUE(c.state().instructions.empty());
  EXPECT_TRUE(c.state().varnames.empty());
}

}  // namespace
}  // namespace velmor::engine
