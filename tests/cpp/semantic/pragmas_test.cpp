// Pragma and opcode validation, with the exact message texts, and scan_nd_pragmas.
#include <gtest/gtest.h>

#include "core/semantic/pragmas.h"
#include "core/semantic/unicode_lower.h"
#include "utf8_cases.h"
#include "ir_builders.h"

namespace velmor::semantic::test {
namespace {

template <class... T>
IR pragma_at(std::uint64_t start, T&&... args) {
  return op_list(IROpCode::Pragma, nodes(std::forward<T>(args)...), start, start + 10);
}

std::string validate(const IR& program) {
  // The result tests true on success and otherwise carries the message, which is returned
  // unchanged.
  auto result = validate_program(new_semantic_analyzer(), program);
  return result ? std::string("ok") : result.error();
}

TEST(PragmaValidation, MessagesCarryTheExactTextAndPosition) {
  struct Row {
    IR pragma;
    std::string expected;
  };
  // The order of the names is part of the message, so a directive added or moved in the validator
  // has to be changed here too.
  const std::string known =
      "optimize, warning, inline, pure, cache, debug, tco, jit, nd_mode, nd_workers, nd_memoize, nd_batch_size";
  std::vector<Row> rows;
  // Directives are matched in lower case, and levels 0 to 3 are accepted with both ends included:
  // 3 passes, 4 and -1 do not.
  rows.push_back({pragma_at(5, str("OPTIMIZE"), i64(2)), "ok"});
  rows.push_back({pragma_at(5, str("optimize"), i64(3)), "ok"});
  rows.push_back({pragma_at(5, str("optimize"), i64(4)), "@pragma:5 Optimization level must be 0-3, got 4"});
  rows.push_back({pragma_at(9, str("Optimize"), i64(-1)), "@pragma:9 Optimization level must be 0-3, got -1"});
  // A String holding a digit is not converted to a number.
  rows.push_back({pragma_at(0, str("optimize"), str("3")), "@pragma:0 Pragma 'optimize' requires an integer 0-3"});
  // The message quotes the directive in lower case, not as it was written.
  rows.push_back({pragma_at(12, str("Frobnicate"), i64(1)),
                  "@pragma:12 Unknown pragma directive: 'frobnicate'. Known: " + known});
  // pure must have a value, but which one is not checked: 99 passes in the next row, as None does
  // for inline.
  rows.push_back({pragma_at(7, str("pure")), "@pragma:7 Pragma 'pure' requires a value"});
  rows.push_back({pragma_at(7, str("pure"), i64(99)), "ok"});
  rows.push_back({pragma_at(7, str("inline"), none()), "ok"});
  // An Int does not count as a Bool, not even 1.
  rows.push_back({pragma_at(3, str("TCO"), i64(1)), "@pragma:3 Pragma 'tco' requires True or False"});
  rows.push_back({pragma_at(3, str("nd_memoize"), boolean(true)), "ok"});
  rows.push_back({pragma_at(3, str("cache"), str("yes")), "@pragma:3 Pragma 'cache' requires True or False"});
  rows.push_back({pragma_at(4, str("jit"), str("all")), "ok"});
  rows.push_back({pragma_at(4, str("jit"), boolean(false)), "ok"});
  // Only the directive ignores case here: "ALL" is refused as a jit value, while nd_mode below
  // accepts "Thread".
  rows.push_back({pragma_at(4, str("jit"), str("ALL")), "@pragma:4 Pragma 'jit' requires True, False, or \"all\""});
  rows.push_back({pragma_at(6, str("nd_mode"), str("Thread")), "ok"});
  rows.push_back({pragma_at(6, str("nd_mode"), str("fast")),
                  "@pragma:6 Unknown ND mode: 'fast'. Use ND.sequential, ND.thread, or ND.process"});
  rows.push_back({pragma_at(6, str("nd_mode"), i64(1)),
                  "@pragma:6 Pragma 'nd_mode' requires ND.sequential, ND.thread, or ND.process"});
  // Zero is the lowest accepted count.
  rows.push_back({pragma_at(8, str("nd_workers"), i64(0)), "ok"});
  rows.push_back({pragma_at(8, str("nd_batch_size"), i64(-2)), "@pragma:8 Pragma 'nd_batch_size' must be non-negative, got -2"});
  // A Float is refused even when its value is whole.
  rows.push_back({pragma_at(8, str("nd_workers"), f64(2.0)), "@pragma:8 Pragma 'nd_workers' requires a non-negative integer"});
  // A directive that is not a String is not checked at all.
  rows.push_back({pragma_at(8, i64(42), str("anything")), "ok"});
  for (const Row& row : rows) {
    EXPECT_EQ(validate(row.pragma), row.expected) << text(row.pragma);
  }
}

TEST(PragmaValidation, ReportsOnlyTheFirstFaultInWalkOrderWithItsOwnOffset) {
  // The nested pragma inside a function body comes first in walk order.
  IR program = prog(lambda(params(), block(pragma_at(40, str("tco"), i64(1)))),
                    pragma_at(90, str("optimize"), i64(9)));
  EXPECT_EQ(validate(program), "@pragma:40 Pragma 'tco' requires True or False");
}

TEST(PragmaValidation, RefusesOpcodesProducedOnlyByTheAnalysis) {
  EXPECT_EQ(validate(prog(op(IROpCode::AddInt, i64(1), i64(2)))), "Unknown opcode: AddInt");
  // The refused opcode is an argument of a call here, so checking the statements alone would miss
  // it.
  EXPECT_EQ(validate(prog(call(id("f"), op(IROpCode::CheckReturn, i64(1), str("int"))))),
            "Unknown opcode: CheckReturn");
  // Inside patterns and dict keys too.
  ir::DictEntries entries;
  entries.push_back({op(IROpCode::DivFloat, i64(1), i64(2)), i64(0)});
  // The root is a bare dict: validation does not need a program around the tree.
  EXPECT_EQ(validate(ir::make_dict(std::move(entries))), "Unknown opcode: DivFloat");
  EXPECT_EQ(validate(prog(op(IROpCode::UnionDef, str("U")), op(IROpCode::Add, i64(1), i64(2)))), "ok");
}

TEST(PragmaValidation, TheAcceptedListDecides) {
  SemanticAnalyzer analyzer = new_semantic_analyzer();
  // Acceptance is decided by the list this analyzer holds, so removing an entry makes an otherwise
  // ordinary opcode unknown.
  std::erase(analyzer.accepted_opcodes, IROpCode::OpWhile);
  auto r = validate_program(analyzer, prog(op(IROpCode::OpWhile, boolean(false), block())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "Unknown opcode: OpWhile");
}

TEST(NdPragmaScan, LaterTopLevelPragmasWinAndFaultyOnesAreSkipped) {
  // Workers becomes 4, and the faulty -2 leaves it there instead of clearing it. "Process" is
  // stored in lower case and survives the unknown "fast". The 9 inside the lambda is not top-level
  // and is not read.
  IR program = prog(pragma_at(0, str("nd_workers"), i64(4)), pragma_at(20, str("nd_workers"), i64(-2)),
                    pragma_at(40, str("ND_MODE"), str("Process")), pragma_at(60, str("nd_mode"), str("fast")),
                    pragma_at(70, i64(1), i64(2)),
                    lambda(params(), block(pragma_at(80, str("nd_workers"), i64(9)))));
  auto [mode, workers] = scan_nd_pragmas(program);
  EXPECT_EQ(mode, std::optional<std::string>("process"));
  EXPECT_EQ(workers, std::optional<std::uint64_t>(4));
}

TEST(NdPragmaScan, RootThatIsNotAProgramIsTheOnlyStatement) {
  auto [mode, workers] = scan_nd_pragmas(pragma_at(0, str("nd_mode"), str("thread")));
  EXPECT_EQ(mode, std::optional<std::string>("thread"));
  EXPECT_FALSE(workers);
  auto [no_mode, no_workers] = scan_nd_pragmas(prog(call(id("f"))));
  EXPECT_FALSE(no_mode);
  EXPECT_FALSE(no_workers);
}

TEST(UnicodeLower, MapsBeyondAscii) {
  EXPECT_EQ(unicode_lower("OPTIMIZE"), "optimize");
  EXPECT_EQ(unicode_lower("ÉTÉ"), "été");
  // A capital sigma ends a word in its final form: "ΣΑΣ" becomes "σας".
  EXPECT_EQ(unicode_lower("\xce\xa3\xce\x91\xce\xa3"), "\xcf\x83\xce\xb1\xcf\x82");
  // Three bytes become one, so the result can be shorter than the input.
  EXPECT_EQ(unicode_lower("\xe2\x84\xaa"), "k");  // Kelvin sign
  // The literal is split because a hex escape takes in every hex digit that follows, and "A" is
  // one.
  EXPECT_EQ(unicode_lower("\xff" "A"), "\xff" "a");  // malformed bytes are kept
  // Sequences of a surrogate or of a value past U+10FFFF have no UTF-8 form and are kept too.
  EXPECT_EQ(unicode_lower("\xed\xa0\x80" "A"), "\xed\xa0\x80" "a");
  // Read as a four-byte sequence these bits would give 0x1FFFFF, above the limit of 0x10FFFF.
  EXPECT_EQ(unicode_lower("\xf7\xbf\xbf\xbf" "A"), "\xf7\xbf\xbf\xbf" "a");
}

TEST(UnicodeLower, KeepsTheBytesOfWhatItCannotRead) {
  // An overlong "A" among them stays as written rather than becoming "a".
  for (const velmor::test::Utf8Case& c : velmor::test::kUtf8Cases) {
    // This local hides the text() helper for trees inside the loop.
    const std::string text(c.bytes);
    // The appended "A" must still be lowered, which shows that reading picks up again right after
    // the bytes that were kept.
    EXPECT_EQ(unicode_lower(text + "A"), text + "a") << testing::PrintToString(text);
  }
}

}  // namespace
}  // namespace velmor::semantic::test
