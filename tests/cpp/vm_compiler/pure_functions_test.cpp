// Calls, function definitions, lambdas and parameter lists in the pure compiler: call forms and
// their packing, the JumpIfBound prologue of computed defaults, function_codes order and the
// tag-7 references, IR payloads, and function definitions as statements.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/ir/ir_binary.h"
#include "engine/compiler/functions.h"
#include "pure_compiler_support.h"

namespace velmor::engine {
namespace {

using namespace velmor::engine::testing;
using ir::IROpCode;

ir::IR fn_def(ir::IR name, ir::IR params, ir::IR body) {
  return op(IROpCode::FnDef, nodes(std::move(name), std::move(params), std::move(body)));
}
ir::IR getattr(ir::IR obj, const char* name) { return op(IROpCode::GetAttr, nodes(std::move(obj), str(name))); }

TEST(PureCalls, GoldenListings) {
  struct Case {
    const char* name;
    ir::IR prog;
    std::string code;
    std::string consts;
  };
  ir::IR op_call = op(IROpCode::Call, nodes(ref("f"), ir::make_int(1)));
  Case cases[] = {
      {"f(1, 2)", parse_program("f(1, 2)"), "LoadScope 0\nLoadConst 0\nLoadConst 1\nCall 2\nHalt 0\n", "1 | 2"},
      {"obj.m(1) calls the method by name", parse_program("obj.m(1)"),
       "LoadScope 0\nLoadConst 0\nCallMethod 65537\nHalt 0\n", "1"},
      {"f(a, b=1, c=2)", parse_program("f(a, b=1, c=2)"),
       "LoadScope 0\nLoadScope 1\nLoadConst 0\nLoadConst 1\nLoadConst 2\nCallKw 258\nHalt 0\n", "1 | 2 | ('b', 'c')"},
      {"a tail call with keywords is CallKw", program(call(ref("f"), nodes(ir::make_int(1)), kwargs(Kw{"k", ir::make_int(2)}), true)),
       "LoadScope 0\nLoadConst 0\nLoadConst 1\nLoadConst 2\nCallKw 257\nHalt 0\n", "1 | 2 | ('k')"},
      {"a tail call of obj.m(1) reads the attribute", program(call(getattr(ref("obj"), "m"), nodes(ir::make_int(1)), {}, true)),
       "LoadScope 0\nGetAttr 1\nLoadConst 0\nTailCall 1\nHalt 0\n", "1"},
      {"Op Call: operand 0 is the callee", program(std::move(op_call)), "LoadScope 0\nLoadConst 0\nCall 1\nHalt 0\n", "1"},
  };
  for (auto& c : cases) {
    auto code = compile_ok(c.prog);
    EXPECT_EQ(listing(code), c.code) << c.name;
    EXPECT_EQ(constants(code), c.consts) << c.name;
  }
}

TEST(PureCalls, PackingLimits) {
  // Too many positional arguments for CallMethod: the general form, which has no such limit.
  ir::NodeList many;
  for (int i = 0; i < 70000; ++i) many.push_back(ir::make_int(0));
  auto wide = listing(compile_ok(program(call(getattr(ref("obj"), "m"), std::move(many)))));
  EXPECT_EQ(wide.substr(0, 22), "LoadScope 0\nGetAttr 1\n");
  EXPECT_EQ(wide.substr(wide.size() - 18), "Call 70000\nHalt 0\n");

  // No general form exists for keywords.
  ir::KwargsMap many_keywords;
  for (int i = 0; i < 256; ++i) ir::set_kwarg(many_keywords, "k" + std::to_string(i), ir::make_int(i));
  EXPECT_EQ(compile_error_text(program(call(ref("f"), {}, std::move(many_keywords)))),
            "SyntaxError: too many keyword arguments in one call: 256 (at most 255)");
}

TEST(PureFunctions, ModuleLevelDefinitionStoresTheFunctionAndLeavesNothing) {
  // The definition leaves nothing, so as the last statement it is followed by nil, and
  // elsewhere it gets no PopTop.
  auto last = compile_ok(program(fn_def(str("g"), list(), block(ir::make_int(1)))));
  EXPECT_EQ(listing(last), "LoadConst 0\nMakeFunction 1\nDupTop 0\nStoreLocal 0\nStoreScope 0\nLoadConst 1\nHalt 0\n");
  EXPECT_EQ(constants(last), "fn#0 | nil");
  auto first = compile_ok(program(fn_def(str("g"), list(), block(ir::make_int(1))), ref("g")));
  EXPECT_EQ(listing(first), "LoadConst 0\nMakeFunction 1\nDupTop 0\nStoreLocal 0\nStoreScope 0\nLoadLocal 0\nHalt 0\n");
  // As a body of its own, and inside a loop body and a conditional.
  auto nested = compile_program_ok(program(
      op(IROpCode::OpLambda, nodes(list(), fn_def(str("h"), list(), ir::make_int(2)))),
      op(IROpCode::OpWhile, nodes(ref("c"), fn_def(str("w"), list(), ir::make_int(3)))),
      op(IROpCode::OpIf, nodes(tuple(tuple(ref("c"), fn_def(str("i"), list(), ir::make_int(4))))))));
  ASSERT_EQ(nested.function_codes.size(), 4u);
  EXPECT_EQ(listing(nested.function_codes[1]), "LoadConst 0\nMakeFunction 1\nStoreLocal 0\nLoadConst 1\nReturn 0\n");
  EXPECT_EQ(listing(nested.code),
            "LoadConst 0\nMakeFunction 0\nPopTop 0\n"
            "PushBlock 2147483648\nLoadScope 0\nJumpIfFalse 12\nLoadConst 1\nMakeFunction 2\nDupTop 0\nStoreLocal 0\n"
            "StoreScope 1\nJump 4\nPopBlock 1\n"
            "LoadScope 0\nJumpIfFalse 22\nLoadConst 2\nMakeFunction 3\nDupTop 0\nStoreLocal 1\nStoreScope 2\n"
            "LoadConst 3\nJump 23\nLoadConst 3\nHalt 0\n");
}

TEST(PureFunctions, ComputedDefaultRunsInTheCallee) {
  auto out = compile_program_ok(parse_program("g = (a, b = f(), c = 1) => { a }"));
  ASSERT_EQ(out.function_codes.size(), 1u);
  const PureCodeObject& g = out.function_codes[0];
  EXPECT_EQ(listing(g), "LoadLocal 1\nJumpIfBound 5\nLoadScope 0\nCall 0\nStoreLocal 1\n"
                        "PushBlock 3\nLoadLocal 0\nPopBlock 0\nReturn 0\n");
  ASSERT_EQ(g.defaults.size(), 3u);  // a's written default is None
  EXPECT_EQ(g.defaults[0].get().bits, kPureNil.bits);
  EXPECT_EQ(g.defaults[1].get().bits, kUnboundDefault.bits);
  EXPECT_EQ(describe(g.defaults[2].get()), "1");
  EXPECT_EQ(g.name, "g");
  EXPECT_EQ(g.nargs, 3u);
}

TEST(PureFunctions, FunctionCodesOrderAndReferences) {
  ir::IR prog = parse_program("f = (x) => { g = (y) => { y }\n g(x) }\nh = () => { 1 }");
  PureCompiler c = new_pure_compiler();
  c.function_base = 10;
  auto out = pure_compile_program(c, prog);
  ASSERT_TRUE(out) << out.error().to_string();
  // In order of completion: a nested function before the one that contains it.
  ASSERT_EQ(out->function_codes.size(), 3u);
  EXPECT_EQ(out->function_codes[0].name, "g");
  EXPECT_EQ(out->function_codes[1].name, "f");
  EXPECT_EQ(out->function_codes[2].name, "h");
  EXPECT_EQ(out->function_base, 10u);
  EXPECT_EQ(constants(out->code), "fn#11 | fn#12");
  EXPECT_EQ(constants(out->function_codes[1]), "fn#10");
  const PureValue ref = out->code.constants[0].get();
  EXPECT_TRUE(ref.is(PureTag::FuncIndex));
  EXPECT_EQ(ref.payload(), 11u);

  // Each code carries the binary IR of [body, parameter list].
  const ir::IR& lambda = prog.list()[1].op().args[1];
  ASSERT_TRUE(out->function_codes[2].ir_payload);
  const std::span<const uint8_t> bytes = out->function_codes[2].ir_payload.bytes();
  ASSERT_FALSE(bytes.empty());
  EXPECT_EQ(bytes[0], 2);
  ir::ByteCursor cursor(bytes.subspan(1));
  auto body = ir::ir_read_binary(cursor);
  auto params = ir::ir_read_binary(cursor);
  ASSERT_TRUE(body && params);
  EXPECT_TRUE(*body == lambda.op().args[1]);
  EXPECT_TRUE(*params == lambda.op().args[0]);
  EXPECT_TRUE(cursor.at_end());
  EXPECT_FALSE(out->code.ir_payload);
}

// Functions at one level of nesting are compiled in turn in the same state: what one of them
// read, declared or interned leaves nothing in the code of the next, at any level.
// Copies of a payload share its bytes, which outlive every holder but the last; assignment
// over a payload lets go of the old bytes and a moved-from payload holds none.
TEST(PureFunctions, PayloadCopiesShareTheBytes) {
  const std::vector<uint8_t> bytes{2, 7, 0, 255};
  vm::IrPayload first = vm::IrPayload::copy_of(bytes);
  vm::IrPayload copy = first;
  EXPECT_EQ(copy.data(), first.data());
  vm::IrPayload other = vm::IrPayload::copy_of(std::vector<uint8_t>{1});
  other = copy;
  first = nullptr;
  EXPECT_FALSE(first);
  EXPECT_EQ(other.to_vector(), bytes);
  vm::IrPayload moved = std::move(copy);
  EXPECT_FALSE(copy);  // a moved-from payload is empty by design
  EXPECT_EQ(moved.to_vector(), bytes);
  EXPECT_EQ(vm::IrPayload::copy_of({}).size(), 0u);
  EXPECT_EQ(vm::IrPayload().size(), 0u);
}

TEST(PureFunctions, AFunctionsCodeOwesNothingToTheOnesBeforeItAtItsLevel) {
  const char* later = "h = (a) => { k = (z) => { m = () => { z }\n m() }\n k(a) }";
  const std::string first = std::string("f = (x) => { g = (y) => { n = () => { q + y * 2.5 }\n w = n() }\n g(x) + r }\n") + later;
  PureCompiler alone_compiler = new_pure_compiler();
  auto alone = pure_compile_program(alone_compiler, parse_program(later));
  PureCompiler after_compiler = new_pure_compiler();
  auto after = pure_compile_program(after_compiler, parse_program(first));
  ASSERT_TRUE(alone && after);
  ASSERT_EQ(alone->function_codes.size(), 3u);
  ASSERT_EQ(after->function_codes.size(), 6u);
  for (size_t i = 0; i < 3; ++i) {
    const PureCodeObject& a = alone->function_codes[i];
    const PureCodeObject& b = after->function_codes[i + 3];
    EXPECT_EQ(b.name, a.name);
    EXPECT_EQ(listing(b), listing(a)) << a.name;
    EXPECT_EQ(b.names, a.names) << a.name;
    EXPECT_EQ(b.varnames, a.varnames) << a.name;
    // A function reference counts from the program's first function, so only m's compare.
    if (a.name == "m") {
      EXPECT_EQ(constants(b), constants(a));
    }
  }
}

TEST(PureFunctions, NamesOfDefinitionsAndLambdas) {
  auto out = compile_program_ok(program(fn_def(ir::make_int(5), list(), block()), op(IROpCode::OpLambda, nodes(list(), block()))));
  ASSERT_EQ(out.function_codes.size(), 2u);
  EXPECT_EQ(out.function_codes[0].name, "<fn>");
  EXPECT_EQ(out.function_codes[1].name, "<lambda>");
  EXPECT_EQ(out.code.names, (std::vector<std::string>{"<fn>"}));
  EXPECT_NE(listing(out.code).find("MakeFunction 0\n"), std::string::npos);
}

TEST(PureFunctions, ParameterLists) {
  // Names and default expressions are borrowed from the list, which must outlive the result.
  const ir::IR params = list(ref("a"), tuple(str("*"), str("rest")), tuple(str("x"), ir::make_int(1)), tuple(str("y")),
                             tuple(str("z"), call(ref("f")), str("int")), ir::make_int(3));
  ParamList p = read_param_list(params);
  EXPECT_EQ(p.params, (ParamNames{"a", "rest", "x", "z"}));
  EXPECT_EQ(p.vararg_idx, 1);
  ASSERT_EQ(p.defaults.size(), 2u);
  EXPECT_EQ(describe(p.defaults[0].get()), "1");
  EXPECT_EQ(p.defaults[1].get().bits, kUnboundDefault.bits);
  ASSERT_EQ(p.default_exprs.size(), 2u);
  EXPECT_EQ(p.default_exprs[0], nullptr);
  ASSERT_NE(p.default_exprs[1], nullptr);
  EXPECT_TRUE(p.default_exprs[1]->is(ir::IRKind::Call));
  ASSERT_EQ(p.annotations.size(), 4u);
  EXPECT_FALSE(p.annotations[2]);
  ASSERT_TRUE(p.annotations[3]);
  EXPECT_EQ(vm::format_type_annotation(*p.annotations[3]), "int");

  // ("*", rest, x) has three elements: a parameter named "*" with a computed default.
  const ir::IR star_first = tuple(tuple(str("*"), ref("rest"), str("x")));
  ParamList three = read_param_list(star_first);
  EXPECT_EQ(three.params, (ParamNames{"*"}));
  EXPECT_EQ(three.vararg_idx, -1);
  EXPECT_EQ(read_param_list(ref("not a list")).params.size(), 0u);
}

TEST(PureFunctions, Errors) {
  EXPECT_EQ(compile_error_text(program(op(IROpCode::FnDef, nodes(str("f"), list())))),
            "SyntaxError: fn_def requires 3 args, got 2");
  EXPECT_EQ(compile_error_text(program(op(IROpCode::OpLambda, nodes(list())))), "SyntaxError: lambda requires 2 args, got 1");
  EXPECT_EQ(compile_error_text(program(op(IROpCode::Call))),
            "SyntaxError: VarezError: malformed IR: Call needs at least 1 operands, got 0");
  // An error inside a nested body ends the whole compilation.
  EXPECT_EQ(compile_error_text(program(op(IROpCode::OpLambda, nodes(list(), op(IROpCode::OpBreak))))),
            "SyntaxError: 'break' outside loop");
}

}  // namespace
}  // namespace velmor::engine
