/*
 * Checks three parts of the pure-value layer against fixed expectations: structural equality, the
 * packing of numbers into one 64-bit word, and the display text of VM errors. Equality and error
 * texts run from tables, so a new case is one more row, and the equality rows own their operands
 * until the table goes out of scope. Every equality row is compared in both directions, because a
 * container walk could accept one order and refuse the other. Dict and set operands are built
 * through key_of, so their keys already follow the hash-key rules before any comparison starts.
 */
#include <gtest/gtest.h>

#include <bit>
#include <cmath>

#include "engine/pure_equality.h"
#include "engine/pure_vm_error.h"
#include "pure_test_support.h"

namespace velmor::engine {
namespace {

using namespace testing_support;

// Pairs go in by list order, which is what lets a case build the same dict in two orders. A key
// that cannot be hashed fails the test inside key_of and is stored as nil.
PureRef dict_of(std::initializer_list<std::pair<PureRef, PureRef>> entries) {
  PureRef d = own(make_dict());
  for (const auto& [k, v] : entries) dict_set(d.get(), key_of(k), v);
  return d;
}

PureRef set_of(std::initializer_list<PureRef> members) {
  PureRef s = own(make_set());
  for (const PureRef& m : members) set_add(s.get(), key_of(m));
  return s;
}

TEST(PureValuesEqual, ConstantIdentity) {
  struct Case {
    const char* what;
    PureRef a;
    PureRef b;
    bool equal;
  };
  // One NaN fills both columns of its row, so the two sides carry the same word. IEEE comparison
  // would call them unequal; here identity of the word decides.
  PureRef nan = flt(std::nan(""));
  // Values and keys follow different rules. As values, 1 differs from 1.0 and from true, also
  // inside lists, tuples and dict values. As keys they meet: {1: "v"} equals {1.0: "v"}, and the
  // set {1, "a"} equals {"a", true}.
  Case cases[] = {
      {"1 and 1.0", integer(1), flt(1.0), false},
      {"1 and true", integer(1), own(kPureTrue), false},
      {"0.0 and -0.0", flt(0.0), flt(-0.0), false},
      {"NaNs of different bits", flt(std::bit_cast<double>(0x7FF0000000000001ULL)),
       flt(std::bit_cast<double>(0x7FF0000000000002ULL)), false},
      {"the NaN word and itself", nan, nan, true},
      {"1 and 2", integer(1), integer(2), false},
      {"big 2**70 in two cells", big("1180591620717411303424"), big("1180591620717411303424"), true},
      {"big 5 cell and 5", big("5"), integer(5), false},
      {"str", str("ab"), str("ab"), true},
      {"str and bytes", str("ab"), own(make_bytes("ab")), false},
      {"bytes", own(make_bytes("a\0b")), own(make_bytes("a\0b")), true},
      {"nested lists", list({integer(1), list({flt(0.5)})}), list({integer(1), list({flt(0.5)})}), true},
      {"nested zeros of two signs", list({integer(1), list({flt(0.0)})}), list({integer(1), list({flt(-0.0)})}), false},
      {"lists of different length", list({integer(1)}), list({integer(1), integer(1)}), false},
      {"tuple element kinds", tuple({integer(1)}), tuple({flt(1.0)}), false},
      {"dicts in another order", dict_of({{str("a"), integer(1)}, {str("b"), integer(2)}}),
       dict_of({{str("b"), integer(2)}, {str("a"), integer(1)}}), true},
      {"dict values differ", dict_of({{str("a"), integer(1)}}), dict_of({{str("a"), flt(1.0)}}), false},
      {"dict keys by key rules", dict_of({{integer(1), str("v")}}), dict_of({{flt(1.0), str("v")}}), true},
      {"sets", set_of({integer(1), str("a")}), set_of({str("a"), own(kPureTrue)}), true},
      {"sets of different size", set_of({integer(1)}), set_of({integer(1), integer(2)}), false},
      {"complex", complex_obj(1, 0.5), complex_obj(1, 0.5), true},
      {"complex zeros of two signs", complex_obj(1, -0.0), complex_obj(1, 0.0), false},
      {"complex and meta", complex_obj(0, 0), own(make_meta_object()), false},
      {"function indexes", own(pure_func_index(1)), own(pure_func_index(2)), false},
      {"type refs", own(pure_type_ref(3)), own(pure_type_ref(3)), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pure_values_equal(c.a.get(), c.b.get()), c.equal) << c.what;
    EXPECT_EQ(pure_values_equal(c.b.get(), c.a.get()), c.equal) << c.what << " (swapped)";
  }
}

TEST(PureValueWord, IntegersAndFloatsOnTheBoundary) {
  // Inline integers span -2^46 to 2^46 - 1, with 2^46 = 70368744177664. One step past either end
  // moves the number into a BigInt cell.
  EXPECT_TRUE(integer(70368744177663)->is(PureTag::Int));
  EXPECT_TRUE(integer(70368744177664)->is(PureTag::BigInt));
  EXPECT_TRUE(integer(-70368744177664)->is(PureTag::Int));
  EXPECT_TRUE(integer(-70368744177665)->is(PureTag::BigInt));
  EXPECT_EQ(integer(-70368744177664)->as_int(), -70368744177664);
  // The sign of a NaN does not survive: the negated NaN is stored as the positive word given here.
  EXPECT_EQ(flt(-std::nan(""))->bits, 0x7FF0000000000001ULL);
  EXPECT_EQ(PURE_ERROR_WORD.bits, 0x7FFBFFFFFFFFFFFFULL);
  // The error word must not count as a heap word, or code that follows heap pointers would
  // dereference it.
  EXPECT_FALSE(PURE_ERROR_WORD.is_heap());
}

// Some kinds put a prefix before the message and others show the message alone. The "plugin said
// {}" row proves that braces in a message come out verbatim, so the message is never used as a
// format string.
TEST(PureVmError, DisplayTexts) {
  using K = PureVmErrorKind;
  struct Case {
    PureVmError error;
    const char* text;
  };
  Case cases[] = {
      {PureVmError::make(K::StackUnderflow), "VarezError: VM stack underflow"},
      {PureVmError::make(K::FrameStackOverflow), "VarezError: VM frame stack overflow"},
      {PureVmError::make(K::NameError, "x"), "name 'x' is not defined"},
      {PureVmError::make(K::AttributeError, "m"), "AttributeError: m"},
      {PureVmError::make(K::TypeError, "m"), "TypeError: m"},
      {PureVmError::make(K::RuntimeError, "plugin said {}"), "plugin said {}"},
      {PureVmError::make(K::SyntaxError, "m"), "SyntaxError: m"},
      {PureVmError::make(K::Message7, "seven"), "seven"},
      {PureVmError::make(K::Message8, "eight"), "eight"},
      {PureVmError::make(K::ValueError, "m"), "ValueError: m"},
      {PureVmError::make(K::IndexError, "m"), "IndexError: m"},
      {PureVmError::make(K::KeyError, "m"), "KeyError: m"},
      {PureVmError::make(K::Message12, "twelve"), "twelve"},
      {PureVmError::typed("MyError", "boom"), "MyError: boom"},
      {PureVmError::make(K::KeyboardInterrupt), "KeyboardInterrupt"},
      {PureVmError::exit(-1), "exit(-1)"},
      {PureVmError::make(K::ReturnSignal), "return signal"},
      {PureVmError::make(K::BreakSignal), "break signal"},
      {PureVmError::make(K::ContinueSignal), "continue signal"},
      {PureVmError::make(K::HofSignal), "HOF builtin signal"},
  };
  for (const Case& c : cases) EXPECT_EQ(fmt_pure_vm_error(c.error), c.text);
  // Pins the numeric value of the last kind in the table. Inserting a kind before it would shift
  // the number and fail here.
  EXPECT_EQ(static_cast<int>(K::HofSignal), 19);
}

}  // namespace
}  // namespace velmor::engine
