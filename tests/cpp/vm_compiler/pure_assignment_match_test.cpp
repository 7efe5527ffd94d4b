// Assignment and match in the pure compiler: golden listings, the compiled patterns, closure
// patching of lambdas stored in one block, and the errors.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ir/ir.h"
#include "pure_compiler_support.h"

namespace velmor::engine {
namespace {

using namespace velmor::engine::testing;
using ir::IROpCode;

// The parameter list comes first in the node's arguments and the body block second. An empty list
// makes a function without parameters that reads no outer name, so storing it gives later names
// nothing to patch.
ir::IR lambda_one() { return op(IROpCode::OpLambda, nodes(list(), block(ir::make_int(1)))); }
// A lambda whose body reads the given names.
template <class... Names>
ir::IR lambda_reading(Names... read) {
  // The pack expands to one name reference per argument, so lambda_reading("g", "h") has a body
  // block of two statements, g and then h. Those reads decide which closures get patched.
  return op(IROpCode::OpLambda, nodes(list(), block(ref(read)...)));
}
// Puts the targets in the "names" keyword, so every positional argument is a value. In the other
// form, which assign() builds, the target tuple leads the positional arguments and a bool ends
// them.
ir::IR names(ir::IR target, ir::NodeList values) {
  return op_kw(IROpCode::SetLocals, std::move(values), kwargs(Kw{"names", std::move(target)}));
}
// The cases travel as one tuple in the second argument. Each element is a triple from case_():
// pattern, guard and body, where a none node as guard stands for no guard.
ir::IR match(ir::IR subject, ir::NodeList cases) {
  return op(IROpCode::OpMatch, nodes(std::move(subject), ir::make_tuple(std::move(cases))));
}
ir::IR case_(ir::IR pattern, ir::IR guard, ir::IR body) {
  return tuple(std::move(pattern), std::move(guard), std::move(body));
}

// Renders the compiled patterns in index order, joined by " | ". The position in this text is the
// operand of the MatchPatternVM or MatchAssignPatternVM instruction that uses the pattern.
std::string patterns(const PureCodeObject& code) {
  std::string out;
  for (size_t i = 0; i < code.patterns.size(); ++i) out += (i ? " | " : "") + describe_pattern(code.patterns[i], code);
  return out;
}

// Pins exact instruction sequences. A stored value goes both to a local slot and to the scope, so
// x = 1 needs two DupTop: one copy for StoreLocal, one for StoreScope, and one left as the value
// of the assignment. With several targets only the last one gets the second DupTop.
TEST(PureAssignment, GoldenListings) {
  struct Case {
    const char* name;
    ir::IR prog;
    std::string code;
  };
  // StoreLocal counts local slots while LoadScope and StoreScope count names, so the operands
  // drift apart: in a, b = t the name t takes index 0, which leaves a with local 0 and scope 1.
  // Jump operands are absolute instruction indexes from zero: in the loop listing JumpIfFalse 4
  // lands on PopBlock, and Jump 1 returns to the load of c.
  Case cases[] = {
      {"x = 1 as a statement: the kept value is popped",
       program(assign("x", ir::make_int(1)), ir::make_int(0)),
       "LoadConst 0\nDupTop 0\nDupTop 0\nStoreLocal 0\nStoreScope 0\nPopTop 0\nLoadConst 1\nHalt 0\n"},
      {"x = 1 as the last statement keeps its value", program(assign("x", ir::make_int(1))),
       "LoadConst 0\nDupTop 0\nDupTop 0\nStoreLocal 0\nStoreScope 0\nHalt 0\n"},
      {"a, b = t unpacks", parse_program("a, b = t\n0"),
       "LoadScope 0\nUnpackSequence 2\nDupTop 0\nStoreLocal 0\nStoreScope 1\nDupTop 0\nDupTop 0\nStoreLocal 1\n"
       "StoreScope 2\nPopTop 0\nLoadConst 0\nHalt 0\n"},
      {"a, b = 1, 2 assigns in parallel",
       program(names(tuple(ref("a"), ref("b")), nodes(ir::make_int(1), ir::make_int(2))), ir::make_int(0)),
       "LoadConst 0\nDupTop 0\nStoreLocal 0\nStoreScope 0\nLoadConst 1\nDupTop 0\nDupTop 0\nStoreLocal 1\n"
       "StoreScope 1\nPopTop 0\nLoadConst 2\nHalt 0\n"},
      {"a, b, c = 1, 2 compiles 2 twice",
       program(names(tuple(ref("a"), ref("b"), ref("c")), nodes(ir::make_int(1), ir::make_int(2)))),
       "LoadConst 0\nDupTop 0\nStoreLocal 0\nStoreScope 0\nLoadConst 1\nDupTop 0\nStoreLocal 1\nStoreScope 1\n"
       "LoadConst 1\nDupTop 0\nDupTop 0\nStoreLocal 2\nStoreScope 2\nHalt 0\n"},
      {"(a,), t, true: a leading target tuple and the unpack flag",
       program(op(IROpCode::SetLocals, nodes(tuple(ref("a")), ref("t"), ir::make_bool(true)))),
       "LoadScope 0\nUnpackSequence 1\nDupTop 0\nDupTop 0\nStoreLocal 0\nStoreScope 1\nHalt 0\n"},
      {"keyword target with t, true: two values, true not compiled",
       program(names(tuple(ref("a")), nodes(ref("t"), ir::make_bool(true)))),
       "LoadScope 0\nDupTop 0\nDupTop 0\nStoreLocal 0\nStoreScope 1\nHalt 0\n"},
      {"a, *b = t destructures through a pattern", parse_program("a, *b = t"),
       "LoadScope 0\nDupTop 0\nMatchAssignPatternVM 0\nBindMatch 0\nLoadLocal 0\nStoreScope 1\nLoadLocal 1\n"
       "StoreScope 2\nHalt 0\n"},
      {"lambdas stored in one block patch each other's closures",
       program(block(assign("f", lambda_reading("g", "h")), assign("g", lambda_reading("h")), assign("h", lambda_one()))),
       "PushBlock 2147483648\nLoadConst 0\nMakeFunction 1\nDupTop 0\nDupTop 0\nStoreLocal 0\nStoreScope 0\nPopTop 0\n"
       "LoadConst 1\nMakeFunction 2\nDupTop 0\nDupTop 0\nStoreLocal 1\nStoreScope 1\nLoadLocal 0\nLoadLocal 1\n"
       "PatchClosure 1\nPopTop 0\nLoadConst 2\nMakeFunction 3\nDupTop 0\nDupTop 0\nStoreLocal 2\nStoreScope 2\n"
       "LoadLocal 0\nLoadLocal 2\nPatchClosure 2\nLoadLocal 1\nLoadLocal 2\nPatchClosure 2\nPopBlock 1\nHalt 0\n"},
      {"pure(lambda) is a call of pure with an anonymous pure lambda",
       program(assign("p", call(ref("pure"), nodes(lambda_one())))),
       "LoadScope 0\nLoadConst 0\nMakeFunction 0\nCall 1\nDupTop 0\nDupTop 0\nStoreLocal 0\nStoreScope 1\nHalt 0\n"},
      // Nothing to store: nil, unless nobody takes the value (a loop body), then nothing at all.
      {"an assignment without target leaves nothing in a discarded body",
       program(op(IROpCode::OpWhile, nodes(ref("c"), block(op(IROpCode::SetLocals, nodes(ir::make_int(1)))))),
               ir::make_int(0)),
       "PushBlock 2147483648\nLoadScope 0\nJumpIfFalse 4\nJump 1\nPopBlock 1\nLoadConst 0\nHalt 0\n"},
  };
  // The loop variable cannot be named by the test runner, so the case name is streamed into the
  // failure message to tell which listing differs.
  for (auto& c : cases) EXPECT_EQ(listing(compile_ok(c.prog)), c.code) << c.name;
}

// A starred or nested target compiles to a pattern, one per statement in source order. The second
// half checks the function records: a lambda assigned directly takes the target's name and is not
// pure, while one passed to pure() stays "<lambda>" and is marked pure.
TEST(PureAssignment, PatternsAndLambdaNames) {
  auto code = compile_ok(parse_program("a, *b = t\none, (two, three) = u\n(x, *_) = v"));
  EXPECT_EQ(patterns(code),
            "Tuple(Capture(a), Star(b)) | Tuple(Capture(one), Tuple(Capture(two), Capture(three))) | "
            "Tuple(Capture(x), Star(_))");

  // This needs the whole compile output, because compile_ok() returns just the main code and drops
  // function_codes.
  auto named = compile_program_ok(program(assign("f", lambda_one()), assign("p", call(ref("pure"), nodes(lambda_one())))));
  // A fatal assertion, since the lines below index elements 0 and 1 and must not run on a shorter
  // vector.
  ASSERT_EQ(named.function_codes.size(), 2u);
  EXPECT_EQ(named.function_codes[0].name, "f");
  EXPECT_FALSE(named.function_codes[0].is_pure);
  EXPECT_EQ(named.function_codes[1].name, "<lambda>");
  EXPECT_TRUE(named.function_codes[1].is_pure);
}

// The PatchClosure sequences of a code as "earlier<-name" in emission order.
std::string patches(const PureCodeObject& code) {
  std::string out;
  // Patching is the triple LoadLocal earlier, LoadLocal new, PatchClosure name. The loop starts at
  // 2 so that i - 2, the load of the function being patched, always exists.
  for (size_t i = 2; i < code.bytecode.size(); ++i) {
    if (code.bytecode[i].op != vm::OpCode::PatchClosure) continue;
    // The first load's operand indexes varnames and the PatchClosure operand indexes names. In the
    // golden block, LoadLocal 0, LoadLocal 1, PatchClosure 1 therefore reads as "f<-g".
    out += (out.empty() ? "" : " ") + code.varnames.at(code.bytecode[i - 2].arg) + "<-" +
           code.names.at(code.bytecode[i].arg);
  }
  return out;
}

// After a name is stored, earlier functions that read it are patched with the new value. In the a,
// b, a, c case the second store of a moves it behind b, so storing c yields "b<-c a<-c", with a
// listed once. In the f, g, f case the final store patches g only, although the first f read f
// itself.
TEST(PureAssignment, ClosuresArePatchedWithTheNamesTheyRead) {
  struct Case {
    const char* name;
    ir::IR prog;
    const char* patched;
  };
  // Takes the statements by value and moves them into one block, so each row hands over freshly
  // built nodes and the block owns them.
  auto in_block = [](auto... statements) { return program(block(std::move(statements)...)); };
  Case cases[] = {
      {"functions that read none of the later names are left alone",
       in_block(assign("f", lambda_one()), assign("g", lambda_one()), assign("h", lambda_one())), ""},
      {"only the readers of a name, in the order of their latest store",
       in_block(assign("a", lambda_reading("c")), assign("b", lambda_reading("c")), assign("a", lambda_reading("c")),
                assign("c", lambda_one())),
       "b<-c a<-c"},
      {"a name stored again patches its readers, never its own earlier function",
       in_block(assign("f", lambda_reading("g", "f")), assign("g", lambda_reading("f")), assign("f", lambda_reading("g"))),
       "f<-g g<-f"},
      {"a read inside a nested function counts for the enclosing one",
       in_block(assign("f", op(IROpCode::OpLambda, nodes(list(), block(lambda_reading("g"))))), assign("g", lambda_one())),
       "f<-g"},
      {"a function that takes its locals sees every later name",
       in_block(assign("f", op(IROpCode::OpLambda, nodes(list(), block(op(IROpCode::Locals))))),
                assign("g", lambda_one()), assign("h", lambda_one())),
       "f<-g f<-h"},
      {"module statements outside a block patch as a block does",
       program(assign("f", lambda_reading("g")), assign("g", lambda_one())), "f<-g"},
  };
  for (auto& c : cases) EXPECT_EQ(patches(compile_ok(c.prog)), c.patched) << c.name;
}

TEST(PureAssignment, Errors) {
  // The target tuple holds a list node next to a plain name, and the true flag asks for unpacking.
  // A list nested in a target is refused, unlike the nested tuple in one, (two, three) = u.
  EXPECT_EQ(compile_error_text(program(op(IROpCode::SetLocals, nodes(tuple(ref("a"), list(ref("b"), ref("c"))), ref("t"),
                                                                     ir::make_bool(true))))),
            "SyntaxError: Unsupported complex assignment pattern");
}

// The subject stays on the stack while cases are tried, and each case matches a copy of it. A
// failed match jumps to a PopTop that drops the empty result before the next case starts; a
// successful one drops the subject with PopTop, runs the body and jumps to 40, the Halt.
TEST(PureMatch, GoldenListingWithLiteralGuardAndWildcard) {
  auto prog = program(match(ref("x"), nodes(case_(ir::make_pattern_literal(ir::make_int(1)), ir::make_none(), block(str("one"))),
                                            case_(ir::make_pattern_var("n"), op(IROpCode::Gt, nodes(ref("n"), ir::make_int(100))),
                                                  block(ref("n"))),
                                            case_(ir::make_pattern_wildcard(), ir::make_none(), block(str("other"))))));
  auto code = compile_ok(prog);
  // The guarded case binds twice: once inside PushBlock and PopBlock to evaluate n > 100, then
  // again for the body, which is why the match result is duplicated first. A false guard goes to
  // 26, pops that result and jumps to 29, skipping the PopTop at 28 that serves the failed match.
  // The MatchFail tail is emitted even though the last case is a wildcard.
  EXPECT_EQ(listing(code),
            "LoadScope 0\n"
            "DupTop 0\nMatchPatternVM 0\nDupTop 0\nJumpIfNone 9\nBindMatch 0\nPopTop 0\nLoadConst 0\nJump 40\nPopTop 0\n"
            "DupTop 0\nMatchPatternVM 1\nDupTop 0\nJumpIfNone 28\nDupTop 0\nPushBlock 0\nBindMatch 0\nLoadLocal 0\n"
            "LoadConst 1\nGt 0\nPopBlock 0\nJumpIfFalse 26\nBindMatch 0\nPopTop 0\nLoadLocal 0\nJump 40\nPopTop 0\n"
            "Jump 29\nPopTop 0\n"
            "DupTop 0\nMatchPatternVM 2\nDupTop 0\nJumpIfNone 37\nBindMatch 0\nPopTop 0\nLoadConst 2\nJump 40\nPopTop 0\n"
            "PopTop 0\nMatchFail 3\nHalt 0\n");
  // The pattern's literal 1 is absent here because the pattern holds it itself. The failure
  // message is the last constant, index 3, which is the operand of MatchFail.
  EXPECT_EQ(constants(code), "'one' | 100 | 'other' | 'No matching pattern'");
  EXPECT_EQ(patterns(code), "Literal(1) | Capture(n) | _");
}

// Covers how names turn into slots. As a plain capture "_" becomes a wildcard, and as a starred
// name it binds nothing, shown as Star(-); as a struct field it still gets a slot called "_". The
// assignment (x, *_) = v differs from the match here, since its star does get a slot.
TEST(PureMatch, CompiledPatterns) {
  ir::PatternStructNode point{"Point", std::nullopt, {"x", "_"}};
  ir::PatternStructNode some{"Option", std::string("Some"), {"value"}};
  auto code = compile_ok(program(match(
      ref("s"),
      nodes(case_(ir::make_pattern_tuple(nodes(ir::make_pattern_var("a"), tuple(str("*"), str("rest")))), ir::make_none(),
                  ir::make_int(1)),
            case_(ir::make_pattern_tuple(nodes(ir::make_pattern_var("_"), tuple(str("*"), str("_")))), ir::make_none(),
                  ir::make_int(2)),
            case_(ir::make_pattern_or(nodes(ir::make_pattern_struct(point), ir::make_pattern_struct(some))), ir::make_none(),
                  ir::make_int(3)),
            case_(ir::make_pattern_enum({"Color", "Red"}), ir::make_none(), ir::make_int(4)),
            // Every literal kind matches its value; a negated number its negative value.
            case_(ir::make_pattern_or(nodes(ir::make_pattern_literal(ir::make_bytes({'x'})),
                                            ir::make_pattern_literal(ir::make_big_int("123456789012345678901234567890")),
                                            ir::make_pattern_literal(ir::make_imaginary("2")),
                                            ir::make_pattern_literal(op(IROpCode::Neg, nodes(ir::make_int(1)))),
                                            ir::make_pattern_literal(op(IROpCode::Neg, nodes(ir::make_float(2.5)))))),
                  ir::make_none(), ir::make_int(5))))));
  EXPECT_EQ(patterns(code),
            "Tuple(Capture(a), Star(rest)) | Tuple(_, Star(-)) | Or(Struct(Point, x=x, _=_), "
            "Struct(Option, value=value, variant Some)) | Enum(Color.Red) | "
            "Or(Literal(b'x'), Literal(big 123456789012345678901234567890), Literal(complex(0, 2)), Literal(-1), "
            "Literal(-2.5))");
  // Captures are declared before the subject is compiled; the starred name gets its slot when
  // the pattern compiles.
  EXPECT_EQ(code.varnames, (std::vector<std::string>{"a", "x", "value", "rest", "_"}));
}

TEST(PureMatch, Errors) {
  // A literal pattern that is no constant is refused rather than matching nil.
  ir::NodeList values = nodes(op(IROpCode::Fstring, nodes(str("a"))), ref("x"), op(IROpCode::Neg, nodes(ref("x"))));
  // Each node is moved into its program, so values is used up by this loop. The cases are an
  // f-string, a plain name and the negation of a name.
  for (ir::IR& value : values) {
    auto text = compile_error_text(program(match(ref("s"), nodes(case_(ir::make_pattern_literal(std::move(value)),
                                                                        ir::make_none(), ir::make_int(1))))));
    // rfind with position 0 can match only at the start, so this is a prefix test that leaves the
    // rest of the message open.
    EXPECT_EQ(text.rfind("SyntaxError: unsupported literal pattern: ", 0), 0u) << text;
  }
  EXPECT_EQ(compile_error_text(program(op(IROpCode::OpMatch, nodes(ref("x"))))), "SyntaxError: match requires 2 args, got 1");
  // A bare name as the second argument reaches the check on the cases, whereas the call above
  // already stops at the argument count.
  EXPECT_EQ(compile_error_text(program(op(IROpCode::OpMatch, nodes(ref("x"), ref("cases"))))),
            "TypeError: match cases must be a sequence");
  const std::string unsupported = compile_error_text(
      program(match(ref("x"), nodes(case_(ir::make_slice({ir::make_int(1), ir::make_none(), ir::make_none()}),
                                          ir::make_none(), ir::make_int(1))))));
  EXPECT_EQ(unsupported.rfind("NotImplemented: unsupported match pattern: Slice", 0), 0u) << unsupported;
  // A star pair inside an alternative is not a pattern.
  EXPECT_EQ(compile_error_text(program(match(
                ref("x"), nodes(case_(ir::make_pattern_or(nodes(tuple(str("*"), str("r")))), ir::make_none(), ir::make_int(1))))))
                .rfind("NotImplemented: unsupported match pattern: ", 0),
            0u);
}

TEST(PureMatch, PatternsAndTargetsDeeperThanTheCompileNestingFailCleanly) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "2,000 instrumented compiler frames outgrow the test's stack";
#endif
  const std::string too_deep = "RecursionError: maximum compile nesting depth exceeded (2000)";
  ir::IR pattern = ir::make_pattern_var("x");
  ir::IR target = ref("x");
  // 2500 levels exceed the limit of 2000 named in the message, so the limit is hit before the
  // innermost node. Lowering this count to 2000 or less would no longer prove the check.
  for (int i = 0; i < 2500; ++i) {
    pattern = ir::make_pattern_tuple(nodes(std::move(pattern)));
    target = tuple(ref("y"), std::move(target));
  }
  EXPECT_EQ(compile_error_text(program(match(ref("s"), nodes(case_(std::move(pattern), ir::make_none(), ir::make_int(1)))))),
            too_deep);
  // The copy must be taken before the next statement moves target away; the for loop below needs
  // the same deep target.
  ir::IR copy = ir::clone_ir(target);
  EXPECT_EQ(compile_error_text(program(op(IROpCode::SetLocals, nodes(std::move(target), ref("t"), ir::make_bool(true))))),
            too_deep);
  // A loop target is held to the same nesting limit as an assignment target, with an empty body so
  // that nothing else can cause the error.
  EXPECT_EQ(compile_error_text(program(op(IROpCode::OpFor, nodes(std::move(copy), ref("xs"), block())))), too_deep);
}

}  // namespace
}  // namespace velmor::engine
