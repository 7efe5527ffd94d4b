// Destructuring assignment by compiled patterns, and equality with its Python fallback.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "numeric/pattern_support.h"
#include "runtime/value/compare.h"

namespace velmor::vm {
namespace {

using testing::any;
using testing::bindings_text;
using testing::cap;
using testing::error_text;
using testing::lit;
using testing::PatternTest;
using testing::release_all;
using testing::seq;
using testing::star;

// Runs compiled patterns through unpack_assign_pattern and checks the outcome, bindings or error,
// as one line of text. Subjects are written as Python source; the fixture's value() converts them
// and holds them until TearDown, while bindings and taken items belong to the caller, which
// releases them after each call. The equality tests send pairs of values through values_eq and
// values_ne and check both the answers and the errors that come out of Python's own comparison
// methods.
class UnpackTest : public PatternTest {
 protected:
  std::string unpack(const VMPattern& pattern, Value subject) {
    std::vector<Value> taken;
    auto r = unpack_assign_pattern(pattern, subject, taken);
    // The text is built before the release below, since writing a binding takes the repr of its
    // value.
    std::string out = r ? bindings_text(*r) : error_text(r.error());
    // A failed unpacking has no bindings to release, hence the null, but items taken before the
    // failure still need releasing.
    release_all(r ? &*r : nullptr, taken);
    return out;
  }
};

TEST_F(UnpackTest, BindsAndRefusesAsTheTargetsSay) {
  struct Row {
    VMPattern pattern;
    const char* subject;
    const char* expected;
  };
  // Elements other than the star set the minimum length, and the star gets what is left: for
  // range(5) with two of them, slot 0 takes 0, slot 2 takes 4 and the star takes the 5 - 2 = 3
  // values between. With [1] the same pattern fails, as 1 is below 2. A star with slot -1 swallows
  // the rest without making a binding, so (7, 8, 9) gives only 0=7.
  const Row rows[] = {
      {seq({cap(0), cap(1)}), "[1, 2]", "0=1 1=2"},
      {seq({cap(0), cap(1)}), "[1, 2, 3]", "RuntimeError: Cannot unpack 3 values into 2 variables"},
      {seq({cap(0), cap(1), cap(2)}), "(1, 2)", "RuntimeError: Cannot unpack 2 values into 3 variables"},
      {seq({cap(0), star(1), cap(2)}), "[1]",
       "RuntimeError: Not enough values to unpack: expected at least 2, got 1"},
      // The star's binding comes after the elements behind it.
      {seq({cap(0), star(1), cap(2)}), "[1, 2]", "0=1 2=2 1=[]"},
      {seq({cap(0), star(1), cap(2)}), "range(5)", "0=0 2=4 1=[1, 2, 3]"},
      {seq({star(1), cap(0)}), "'abc'", "0='c' 1=['a', 'b']"},
      {seq({cap(0), star(-1)}), "(x for x in (7, 8, 9))", "0=7"},
      {seq({seq({cap(0), cap(1)}), cap(2)}), "[(1, 2**80), None]", "0=1 1=1208925819614629174706176 2=None"},
      {seq({any(), cap(3)}), "{'k': 1, 'l': 2}", "3='l'"},
      {cap(4), "2**70", "4=1180591620717411303424"},
      {any(), "object()", ""},
      {star(2), "[1]", ""},
      {seq({cap(0), cap(1)}), "5", "TypeError: Cannot unpack non-iterable int"},
      {seq({cap(0), cap(1)}), "None", "TypeError: Cannot unpack non-iterable NoneType"},
      {seq({star(0), star(1)}), "[1, 2]", "RuntimeError: Cannot unpack assignment pattern"},
      {lit(small_int(1)), "1", "RuntimeError: Cannot unpack assignment pattern"},
      {VMPattern::or_of({cap(0)}), "1", "RuntimeError: Cannot unpack assignment pattern"},
      {VMPattern::enum_of("Color", "Red"), "1", "RuntimeError: Cannot unpack assignment pattern"},
      {seq({cap(0), seq({cap(1), lit(small_int(1))})}), "[1, [2, 3]]",
       "RuntimeError: Cannot unpack assignment pattern"},
      // Errors of the iterator arrive with their own kind; what was bound before is released.
      {seq({cap(0), cap(1), cap(2)}), "(1 // (1 - x) for x in (0, 0, 1))",
       "ZeroDivisionError: integer division or modulo by zero"},
      {seq({cap(0), seq({cap(1), cap(2)})}), "[2**90, [1]]", "RuntimeError: Cannot unpack 1 values into 2 variables"},
  };
  // Each row evaluates its source afresh, so a generator subject is consumed by one pattern only.
  for (const Row& row : rows) EXPECT_EQ(unpack(row.pattern, value(row.subject)), row.expected) << row.subject;
}

TEST_F(UnpackTest, ItemsGoToTheTakenValuesAndBindingsHoldTheirOwnCopies) {
  std::vector<Value> taken;
  auto r = unpack_assign_pattern(seq({cap(0), star(1)}), value("[2**80, 2**81, 2**82]"), taken);
  ASSERT_TRUE(r);
  // All three items are taken, though there are only two bindings: slot 0 and the star's list.
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ((*r)[0].value, taken[0]);  // the same cell, one reference more
  // 2**80 is too big for a small integer, so it lives in a counted cell: one reference belongs to
  // taken and one to the binding, and the release at the end must drop both.
  EXPECT_EQ(cell_strong_count(taken[0].as_bigint()), 2);
  EXPECT_TRUE((*r)[1].value.is(Tag::Handle));  // the star's list, owned by its binding alone
  release_all(&*r, taken);
}

class EqualityTest : public PatternTest {
 protected:
  // Unwraps a comparison result. An error is reported as a test failure and becomes kNil, which
  // equals neither kTrue nor kFalse, so the caller's check fails too instead of reading a missing
  // value.
  static Value ok(tl::expected<Value, VMError> r) {
    EXPECT_TRUE(r.has_value());
    return r ? *r : kNil;
  }
};

TEST_F(EqualityTest, NativeWhereItCanPythonOtherwise) {
  struct Row {
    const char* a;
    const char* b;
    bool equal;
    bool not_equal;
  };
  const Row rows[] = {
      {"1", "1.0", true, false},
      {"float('nan')", "float('nan')", false, true},
      {"True", "1", true, false},
      {"2**80", "float(2**80)", true, false},
      {"'ab'", "'a' + 'b'", true, false},
      {"[1, 2]", "[1, 2]", true, false},
      {"None", "0", false, true},
      // Python's own != decides, not the negation of ==.
      {"type('Odd', (), {'__eq__': lambda s, o: True, '__ne__': lambda s, o: True})()", "1", true, true},
  };
  for (const Row& row : rows) {
    Value a = value(row.a);
    Value b = value(row.b);
    // The result is compared as a word, so it must be exactly the bool value and not merely
    // something truthy.
    EXPECT_EQ(ok(values_eq(a, b)), value_from_bool(row.equal)) << row.a << " == " << row.b;
    EXPECT_EQ(ok(values_ne(a, b)), value_from_bool(row.not_equal)) << row.a << " != " << row.b;
  }
}

TEST_F(EqualityTest, IdenticalWordsAndHandles) {
  // Both operands are the same bits here, yet the answer must be unequal, so equal words alone
  // cannot settle a float comparison.
  Value nan = value_from_float(std::nan(""));
  EXPECT_EQ(ok(values_eq(nan, nan)), kFalse);
  EXPECT_EQ(ok(values_ne(nan, nan)), kTrue);
  // The same rule for a NaN held as a Python object: identity of the operands must not count as
  // equality.
  Value nan_object = value("float('nan')");
  EXPECT_EQ(ok(values_eq(nan_object, nan_object)), kFalse);
  // One object in two slots: handles never take the word shortcut, Python answers.
  PyRef text = eval("'shared'");
  Value first = keep(handle_from_pyobject(text.clone()));
  Value second = keep(handle_from_pyobject(text.clone()));
  // Confirms that the two handles are different words, without which the next check would not show
  // that the objects themselves are compared.
  EXPECT_NE(first, second);
  EXPECT_EQ(ok(values_eq(first, second)), kTrue);
}

TEST_F(EqualityTest, PythonErrorsBecomeVmErrors) {
  Value raising = value("type('Bad', (), {'__eq__': lambda s, o: 1 // 0})()");
  auto r = values_eq(raising, small_int(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VMErrorKind::ZeroDivisionError);
  // Here __eq__ succeeds and returns the object itself; the error arises only when that result is
  // turned into a bool, so this second step must pass its error on as well.
  Value untruthful = value("type('NoBool', (), {'__eq__': lambda s, o: s, '__bool__': lambda s: 1 // 0})()");
  auto u = values_eq(untruthful, small_int(1));
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().kind(), VMErrorKind::ZeroDivisionError);
}

}  // namespace
}  // namespace velmor::vm
