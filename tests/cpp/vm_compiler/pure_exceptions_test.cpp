// try/except/finally, raise and the unwinding of early exits in the pure compiler.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ir/ir.h"
#include "engine/compiler/exceptions.h"
#include "pure_compiler_support.h"

namespace velmor::engine {
namespace {

using namespace velmor::engine::testing;
using ir::IROpCode;

// Operands go in the order body, handlers, finally. A try without a finally clause still passes
// three operands, with None last; MalformedTry builds its node by hand because this helper cannot
// leave one out.
ir::IR try_(ir::IR body, ir::IR handlers, ir::IR finally) {
  return op(IROpCode::OpTry, nodes(std::move(body), std::move(handlers), std::move(finally)));
}
// A handler is the tuple (types, name, body). None for the types matches every exception and None
// for the name binds nothing.
ir::IR catch_all(ir::IR body) { return tuple(ir::make_none(), ir::make_none(), std::move(body)); }
ir::IR lambda(ir::IR body) { return op(IROpCode::OpLambda, nodes(list(), std::move(body))); }
ir::IR ret(ir::IR value) { return op(IROpCode::OpReturn, nodes(std::move(value))); }

// The code of the only function of the program.
std::string function_listing(const ir::IR& prog) {
  auto out = compile_program_ok(prog);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros need a void function. The test goes
  // on after a failure, so the return below guards against an empty vector.
  EXPECT_EQ(out.function_codes.size(), 1u);
  return out.function_codes.empty() ? std::string() : listing(out.function_codes[0]);
}

// Jump arguments are absolute instruction indexes, so one instruction more or less shifts every
// later target. In the first case the finally body is emitted twice: at 3-4 for the normal path,
// which jumps to Halt at 9, and at 6-7 for the exception path, which ends in ResumeUnwind. PopTop
// drops the value of f each time, so on the normal path Halt still finds the value of b.
TEST(PureExceptions, ModuleLevelListings) {
  struct Case {
    const char* name;
    ir::IR prog;
    std::string code;
  };
  Case cases[] = {
      {"try b finally f", program(try_(ref("b"), list(), ref("f"))),
       "SetupFinally 6\nLoadScope 0\nPopHandler 0\nLoadScope 1\nPopTop 0\nJump 9\nLoadScope 1\nPopTop 0\n"
       "ResumeUnwind 0\nHalt 0\n"},
      {"typed handler with two types and a binding, then a catch-all",
       program(try_(ref("b"),
                    list(tuple(list(str("KeyError"), str("ValueError")), str("e"), ref("h1")), catch_all(ref("h2"))),
                    ir::make_none())),
       "SetupExcept 4\nLoadScope 0\nPopHandler 0\nJump 17\nCheckExcMatch 0\nJumpIfTrue 9\nCheckExcMatch 1\n"
       "JumpIfTrue 9\nJump 14\nLoadException 0\nStoreLocal 0\nLoadScope 1\nClearException 0\nJump 17\n"
       "LoadScope 2\nClearException 0\nJump 17\nHalt 0\n"},
      {"a handler list given as a Tuple means no handlers",
       program(try_(ref("b"), tuple(catch_all(ref("h"))), ir::make_none())), "LoadScope 0\nHalt 0\n"},
      {"a typed handler without string types is never entered",
       program(try_(ref("b"), list(tuple(list(ir::make_int(1)), ir::make_none(), ref("h"))), ir::make_none())),
       "SetupExcept 4\nLoadScope 0\nPopHandler 0\nJump 6\nJump 5\nRaise 1\nHalt 0\n"},
      {"an Identifier name element binds nothing",
       program(try_(ref("b"), list(tuple(ir::make_none(), ir::make_identifier("e"), ref("h"))), ir::make_none())),
       "SetupExcept 4\nLoadScope 0\nPopHandler 0\nJump 7\nLoadScope 1\nClearException 0\nJump 7\nHalt 0\n"},
      {"break in a try body with handlers pops the handler once",
       program(op(IROpCode::OpWhile, nodes(ref("c"), block(try_(op(IROpCode::OpBreak), list(catch_all(ref("h"))),
                                                                ir::make_none())))),
               ir::make_int(0)),
       "PushBlock 2147483648\nLoadScope 0\nJumpIfFalse 11\nSetupExcept 6\nPopHandler 0\nJump 11\nLoadScope 1\n"
       "ClearException 0\nJump 9\nPopTop 0\nJump 1\nPopBlock 1\nLoadConst 0\nHalt 0\n"},
      // Without a finally clause, leaving a handler early still clears the exception it caught.
      {"break in a handler of a try without finally clears the exception",
       program(op(IROpCode::OpWhile, nodes(ref("c"), block(try_(ref("a"), list(catch_all(block(op(IROpCode::OpBreak)))),
                                                                ir::make_none())))),
               ir::make_int(0)),
       "PushBlock 2147483648\nLoadScope 0\nJumpIfFalse 13\nSetupExcept 7\nLoadScope 1\nPopHandler 0\nJump 11\n"
       "PushBlock 2147483648\nClearException 0\nPopBlock 1\nJump 13\nPopTop 0\nJump 1\nPopBlock 1\nLoadConst 0\nHalt 0\n"},
      {"raise with a value, extra operands ignored", program(op(IROpCode::OpRaise, nodes(ref("e"), ref("x")))),
       "LoadScope 0\nRaise 0\n"},
      {"bare raise re-raises", program(op(IROpCode::OpRaise)), "Raise 1\n"},
  };
  for (auto& c : cases) EXPECT_EQ(listing(compile_ok(c.prog)), c.code) << c.name;
}

// The return value is loaded at 8, before the finally body runs at 11-12; PopTop drops only the
// value of f, so Return at 13 gives back the constant. PopHandler at 10 comes before that copy, so
// an exception raised in f does not enter the same region again at 14. The body of f appears three
// times: normal exit, early return and exception.
TEST(PureExceptions, ReturnInsideAHandlerRunsTheFinallyBodyBeforeReturning) {
  EXPECT_EQ(function_listing(program(lambda(try_(ref("a"), list(catch_all(ret(ir::make_int(1)))), ref("f"))))),
            "SetupFinally 14\nSetupExcept 8\nLoadScope 0\nPopHandler 0\nPopHandler 0\nLoadScope 1\nPopTop 0\n"
            "Jump 17\nLoadConst 0\nClearException 0\nPopHandler 0\nLoadScope 1\nPopTop 0\nReturn 0\n"
            "LoadScope 1\nPopTop 0\nResumeUnwind 0\nReturn 0\n");
}

// Both inner copies, at 4 and at 9, end in Return. The one at 9 therefore needs no ResumeUnwind:
// its return replaces the exception in flight. The single ResumeUnwind, at 16, belongs to the
// outer region.
TEST(PureExceptions, ReturnInsideAFinallyBodyRunsOnlyTheEnclosingFinallyBodies) {
  // try { try { x } finally { return 1 } } finally { g }: both copies of the inner finally body
  // unwind through the outer region only, never into their own.
  EXPECT_EQ(function_listing(program(lambda(try_(try_(ref("x"), list(), ret(ir::make_int(1))), list(), ref("g"))))),
            "SetupFinally 14\nSetupFinally 9\nLoadScope 0\nPopHandler 0\nLoadConst 0\nPopHandler 0\nLoadScope 1\n"
            "PopTop 0\nReturn 0\nLoadConst 0\nPopHandler 0\nLoadScope 1\nPopTop 0\nReturn 0\nLoadScope 1\nPopTop 0\n"
            "ResumeUnwind 0\n");
}

// Were the enclosing region visible inside the lambda, its return would emit a PopHandler and the
// body of g before Return.
TEST(PureExceptions, AFunctionInsideAProtectedRegionDoesNotSeeItsFinallyBody) {
  auto out = compile_program_ok(program(try_(assign("f", lambda(ret(ir::make_int(1)))), list(), ref("g"))));
  ASSERT_EQ(out.function_codes.size(), 1u);
  EXPECT_EQ(listing(out.function_codes[0]), "LoadConst 0\nReturn 0\n");
}

TEST(PureExceptions, UnwindingLeavesTheFinallyStackAsItWasEvenOnError) {
  PureCompiler c = new_pure_compiler();
  ir::IR ok = ref("f");
  // The compiler refuses PushPeek, so the unwind fails while it is emitting a finally body, when
  // the stack may be temporarily changed.
  ir::IR bad = op(IROpCode::PushPeek);
  // The contexts keep pointers to the nodes, so ok and bad must stay alive during the unwind.
  c.finally_stack.push_back(PureFinallyContext::finally(&ok));
  c.finally_stack.push_back(PureFinallyContext::except_marker());
  c.finally_stack.push_back(PureFinallyContext::finally(&bad));
  auto r = pure_emit_finally_unwind(c, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "NotImplemented: PureCompiler: cannot compile IR opcode: PushPeek");
  ASSERT_EQ(c.finally_stack.size(), 3u);
  // The size alone would not show that the innermost entry is still the original one.
  EXPECT_EQ(c.finally_stack[2].body, &bad);
}

// An absent finally clause has to be an explicit None; two operands are rejected with an error.
TEST(PureExceptions, MalformedTry) {
  EXPECT_EQ(compile_error_text(program(op(IROpCode::OpTry, nodes(ref("b"), list())))),
            "SyntaxError: VarezError: malformed IR: OpTry needs at least 3 operands, got 2");
}

}  // namespace
}  // namespace velmor::engine
