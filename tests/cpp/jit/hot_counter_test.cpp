// Hot counters, loop and function keys, and function identity.
#include <gtest/gtest.h>

#include "core/jit/hot_counter.h"
#include "core/jit/loop_heads.h"
#include "runtime/code/code_object.h"
#include "runtime/value/value.h"

namespace velmor::jit {
namespace {

TEST(HotCounterTest, AKeyBecomesHotExactlyOnce) {
  HotCounter c(3);
  std::vector<bool> got;
  for (int i = 0; i < 5; ++i) got.push_back(c.record_call("k"));
  EXPECT_EQ(got, (std::vector<bool>{false, false, true, false, false}));
  EXPECT_TRUE(c.is_hot("k"));
  c.mark_compiled("k");
  EXPECT_FALSE(c.is_hot("k"));
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(c.record_call("k"));
  EXPECT_EQ(c.tracked(), 1u);
  c.mark_compiled("never-counted");
  EXPECT_FALSE(c.record_call("never-counted"));
  for (uint32_t t : {0u, 1u}) {
    HotCounter first(t);
    EXPECT_TRUE(first.record_call("x"));
  }
  c.set_code_identity(1234);
  c.reset();
  EXPECT_EQ(c.tracked() + c.hot_count() + c.compiled_count(), 0u);
  EXPECT_EQ(c.threshold(), 3u);
  EXPECT_EQ(c.code_identity(), 1234u);
}

TEST(HotCounterTest, Keys) {
  EXPECT_EQ(loop_key(1234, 17), "1234_offset_17");
  EXPECT_EQ(function_key(0xAB), "fn_00000000000000ab");
  HotCounter c(1);
  c.set_code_identity(9);
  EXPECT_TRUE(c.count_loop_header(4));
  EXPECT_TRUE(c.is_hot("9_offset_4"));
}

TEST(SipHashTest, MatchesTheReferenceVector) {
  // CPython's bytes hash with PYTHONHASHSEED=0 is SipHash-1-3 under the key 0.
  SipHasher13 short_input;
  short_input.write_str("abc");
  EXPECT_EQ(short_input.finish(), 0xc03bc3a0042630f2ULL);
  SipHasher13 pieces;  // fed in pieces across a block boundary
  pieces.write_str("fn_01");
  pieces.write_str("23456789");
  EXPECT_EQ(pieces.finish(), 0x83ba554b2af5359aULL);
}

vm::CodeObject code(std::string name, uint64_t nargs, int64_t constant) {
  vm::CodeObject c;
  c.name = std::move(name);
  c.nargs = nargs;
  c.bytecode = {{vm::OpCode::LoadConst, 0}, {vm::OpCode::Return, 0}};
  c.constants.push_back(vm::OwnedConstant<vm::ValueConstantTraits>::adopt(vm::small_int(constant)));
  return c;
}

TEST(FunctionIdentityTest, DependsOnCodeNameArityAndConstants) {
  vm::CodeObject a = code("f", 1, 1);
  vm::CodeObject same = code("f", 1, 1);
  const std::string id = code_function_id(a);
  EXPECT_EQ(id.size(), 19u);
  EXPECT_EQ(id.substr(0, 3), "fn_");
  EXPECT_EQ(id, code_function_id(same));
  vm::CodeObject other_constant = code("f", 1, 2);
  vm::CodeObject renamed = code("g", 1, 1);
  vm::CodeObject more_params = code("f", 2, 1);
  EXPECT_NE(id, code_function_id(other_constant));
  EXPECT_NE(id, code_function_id(renamed));
  EXPECT_NE(id, code_function_id(more_params));
  EXPECT_EQ(a.code_hash.get(), code_hash_of(a));  // computed once and kept
}

TEST(QuietMarksTest, AMarkAnswersItsOwnStampOnlyAndCopiesStartUnmarked) {
  const uint64_t first = next_quiet_stamp();
  const uint64_t second = next_quiet_stamp();
  EXPECT_NE(first, second);
  EXPECT_NE(first, 0u);
  vm::CodeObject code;
  // Unmarked code answers no JIT's stamp, nor the JIT-off stamp.
  for (uint64_t stamp : {first, second, ~uint64_t{0}}) {
    EXPECT_FALSE(code.jit_quiet.heads_quiet(stamp));
    EXPECT_FALSE(code.jit_quiet.calls_quiet(stamp));
  }
  code.jit_quiet.mark_heads(first);
  code.jit_quiet.mark_calls(second);
  EXPECT_TRUE(code.jit_quiet.heads_quiet(first));
  EXPECT_FALSE(code.jit_quiet.heads_quiet(second));
  EXPECT_TRUE(code.jit_quiet.calls_quiet(second));
  EXPECT_FALSE(code.jit_quiet.calls_quiet(first));
  // A copy is another code object: what the JIT settled in the original says nothing of it.
  vm::CodeObject copy = code;
  EXPECT_FALSE(copy.jit_quiet.heads_quiet(first));
  EXPECT_FALSE(copy.jit_quiet.calls_quiet(second));
  copy.jit_quiet.mark_heads(second);
  copy = code;
  EXPECT_FALSE(copy.jit_quiet.heads_quiet(second));
}

TEST(QuietMarksTest, HeadsAreMarkedByTheirPcsUnderTheirStampAndOneInTheSamePlaceTakesItsTurn) {
  const uint64_t stamp = next_quiet_stamp();
  const uint64_t later = next_quiet_stamp();
  vm::CodeObject code;
  code.jit_quiet.mark_head(stamp, 12);
  struct Case {
    uint64_t stamp, pc;
    bool quiet;
  };
  for (const Case& c : {Case{stamp, 12, true}, Case{stamp, 13, false}, Case{stamp, 0, false}, Case{later, 12, false},
                        Case{~uint64_t{0}, 12, false}})
    EXPECT_EQ(code.jit_quiet.head_quiet(c.stamp, c.pc), c.quiet) << c.stamp << " " << c.pc;
  EXPECT_FALSE(code.jit_quiet.heads_quiet(stamp));  // one head says nothing of the others
  // Neighbouring heads keep marks of their own; a head whose pc shares a place with another's
  // (pcs eight apart) takes the place over.
  code.jit_quiet.mark_head(stamp, 13);
  EXPECT_TRUE(code.jit_quiet.head_quiet(stamp, 12));
  EXPECT_TRUE(code.jit_quiet.head_quiet(stamp, 13));
  code.jit_quiet.mark_head(stamp, 44);
  EXPECT_FALSE(code.jit_quiet.head_quiet(stamp, 12));
  EXPECT_TRUE(code.jit_quiet.head_quiet(stamp, 44));
  EXPECT_TRUE(code.jit_quiet.head_quiet(stamp, 13));
  code.jit_quiet.mark_head(stamp, 40);
  EXPECT_TRUE(code.jit_quiet.head_quiet(stamp, 40));
  // A pc past the mark's field is not marked, and the mark it would have replaced stays.
  code.jit_quiet.mark_head(stamp, uint64_t{1} << 24);
  EXPECT_FALSE(code.jit_quiet.head_quiet(stamp, uint64_t{1} << 24));
  EXPECT_TRUE(code.jit_quiet.head_quiet(stamp, 40));
  vm::CodeObject copy;
  copy.jit_quiet.mark_head(later, 7);
  copy = code;
  EXPECT_FALSE(copy.jit_quiet.head_quiet(stamp, 40));
  EXPECT_FALSE(copy.jit_quiet.head_quiet(stamp, 13));
  EXPECT_FALSE(copy.jit_quiet.head_quiet(later, 7));
}

}  // namespace
}  // namespace velmor::jit
