/*
 * Checks the value word itself: which numbers fit in it, which bit patterns floats take, what
 * counts as true or identical, and how reference counts follow cloning and dropping. Small ints
 * and floats live in the word, while big ints, complex numbers, Python handles and struct words
 * refer to counted storage elsewhere. Tests that need a registry or symbol table, or the leak
 * check at teardown, use the fixture; the others run without a VM context.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/enums/enum_variants.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_error.h"
#include "runtime/value/value.h"
#include "values_fixture.h"

namespace velmor::vm {
namespace {

using testing::VmContextTest;

// Small ints run from -2^46 to 2^46 - 1, so the two ends differ: 70368744177664 needs a BigInt
// cell, while -70368744177664 still fits in the word.
TEST(ValueWord, SmallIntegerBoundaries) {
  struct Case {
    int64_t n;
    bool small;
  } cases[] = {
      {70368744177663, true},   {70368744177664, false}, {-70368744177664, true},
      {-70368744177665, false}, {0, true},               {-1, true},
      {INT64_MAX, false},       {INT64_MIN, false},
  };
  for (const Case& c : cases) {
    Value v = value_from_int(c.n);
    EXPECT_EQ(v.is_int(), c.small) << c.n;
    EXPECT_EQ(v.is(Tag::BigInt), !c.small) << c.n;
    if (c.small) {
      EXPECT_EQ(v.as_int(), c.n);
    } else {
      EXPECT_EQ(mpz_cmp_si(v.as_bigint()->value, c.n), 0) << c.n;
    }
    drop_value(v);
  }
}

TEST(ValueWord, NormalizeBigintFallsBackToSmall) {
  mpz_t n;
  mpz_init_set_si(n, -70368744177664);
  Value small = normalize_bigint(n);
  EXPECT_TRUE(small.is_int());
  EXPECT_EQ(small.as_int(), -70368744177664);
  mpz_set_str(n, "70368744177664", 10);
  // Compared as a difference, since cells made elsewhere may be alive. One past the small range
  // must cost exactly one cell, and dropping the word must free it.
  uint64_t cells = live_bigint_count.load();
  Value big = normalize_bigint(n);
  EXPECT_TRUE(big.is(Tag::BigInt));
  EXPECT_EQ(live_bigint_count.load(), cells + 1);
  drop_value(big);
  EXPECT_EQ(live_bigint_count.load(), cells);
  // n stays the test's own through both conversions, so it is cleared here.
  mpz_clear(n);
}

// The quiet NaNs, whatever their sign or payload, collapse to the single pattern
// 0x7FF0000000000001. Infinities, the signalling NaN and -0.0 keep their bits.
TEST(ValueWord, FloatBoxing) {
  const double qnan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double d;
    uint64_t bits;
  } cases[] = {
      {qnan, 0x7FF0000000000001ULL},
      {-qnan, 0x7FF0000000000001ULL},
      {std::bit_cast<double>(0x7FFFFFFFFFFFFFFFULL), 0x7FF0000000000001ULL},
      {std::bit_cast<double>(0xFFF8000000000123ULL), 0x7FF0000000000001ULL},
      {0.0 * std::numeric_limits<double>::infinity(), 0x7FF0000000000001ULL},
      {-std::numeric_limits<double>::infinity(), 0xFFF0000000000000ULL},
      {std::numeric_limits<double>::infinity(), 0x7FF0000000000000ULL},
      {std::bit_cast<double>(0x7FF0000000000005ULL), 0x7FF0000000000005ULL},  // signalling NaN
      {-0.0, 0x8000000000000000ULL},
  };
  for (const Case& c : cases) {
    Value v = value_from_float(c.d);
    // Bits are compared, not doubles: a NaN differs from itself, and -0.0 equals 0.0.
    EXPECT_EQ(v.bits, c.bits) << std::hex << std::bit_cast<uint64_t>(c.d);
    EXPECT_TRUE(v.is_float());
  }
}

TEST_F(VmContextTest, Truthiness) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  Value struct_word = registry_->alloc_instance(0, {});
  // The enum ids 0 and 5 were not interned in this test, so they have no name to convert to, and
  // their truth follows the number: 0 is false, 5 is true. For floats and complex numbers both
  // zeros are false, and NaN is true.
  struct Case {
    const char* what;
    Value v;
    bool truth;
  } cases[] = {
      {"-0.0", value_from_float(-0.0), false},
      {"0.0", value_from_float(0.0), false},
      {"nan", value_from_float(nan), true},
      {"tiny", value_from_float(5e-324), true},
      {"0", small_int(0), false},
      {"-1", small_int(-1), true},
      {"nil", kNil, false},
      {"false", kFalse, false},
      {"true", kTrue, true},
      {"0j", value_from_complex(0.0, 0.0), false},
      {"complex(0, nan)", value_from_complex(0.0, nan), true},
      {"complex(-0.0, 0)", value_from_complex(-0.0, 0.0), false},
      {"struct", struct_word, true},
      {"function", make_value(Tag::Function, 3), true},
      {"unknown enum id 0", make_value(Tag::EnumVariant, 0), false},
      {"unknown enum id 5", make_value(Tag::EnumVariant, 5), true},
      {"empty list", handle_from_pyobject(eval("[]")), false},
      {"non-empty str", handle_from_pyobject(eval("'x'")), true},
      {"nan float object", handle_from_pyobject(eval("float('nan')"), true), true},
  };
  for (const Case& c : cases) {
    auto t = is_truthy(c.v);
    ASSERT_TRUE(t.has_value()) << c.what;
    EXPECT_EQ(*t, c.truth) << c.what;
    // release_value, not drop_value: the table also holds a struct word, whose count drop_value
    // leaves alone, so its slot would outlive the test.
    release_value(c.v);
  }
}

TEST_F(VmContextTest, EnumWordTruthFollowsItsPythonForm) {
  uint32_t plain = symbols_.intern("");  // a name without a dot converts to a str
  auto red = intern_enum_variant("Color", "Red");
  ASSERT_TRUE(red);
  EXPECT_FALSE(*is_truthy(make_value(Tag::EnumVariant, plain)));
  EXPECT_TRUE(*is_truthy(make_value(Tag::EnumVariant, *red)));
}

TEST_F(VmContextTest, FailingTruthTestIsThePythonError) {
  PyRef cls = eval("type('Bad', (), {'__bool__': lambda self: 1 / 0})()");
  Value v = handle_from_pyobject(std::move(cls));
  auto t = is_truthy(v);
  ASSERT_FALSE(t.has_value());
  EXPECT_TRUE(t.error().matches(PyExc_ZeroDivisionError));
  // The exception has to move out of the interpreter into the result; left pending, it would
  // disturb later Python calls.
  EXPECT_FALSE(PyErr_Occurred());
  drop_value(v);
}

TEST_F(VmContextTest, Identity) {
  PyRef obj = eval("object()");
  Value a = handle_from_pyobject(obj.clone());
  Value b = handle_from_pyobject(obj.clone());
  // One object held through two handles gets two slots, so identity cannot be decided by comparing
  // the words.
  ASSERT_NE(a.index(), b.index());
  EXPECT_TRUE(value_is(a, b));
  Value other = handle_from_pyobject(eval("object()"));
  EXPECT_FALSE(value_is(a, other));

  Value big1 = value_from_int(INT64_MAX);
  Value big2 = value_from_int(INT64_MAX);
  // Big ints are identical by cell, not by value; complex numbers follow the same rule below.
  EXPECT_FALSE(value_is(big1, big2));
  EXPECT_TRUE(value_is(big1, big1));
  Value c1 = value_from_complex(1, 2), c2 = value_from_complex(1, 2);
  EXPECT_FALSE(value_is(c1, c2));
  EXPECT_TRUE(value_is(value_from_float(1.5), value_from_float(1.5)));
  // Equal as numbers but different in bits, and identity goes by the bits.
  EXPECT_FALSE(value_is(value_from_float(0.0), value_from_float(-0.0)));
  EXPECT_TRUE(value_is(small_int(7), small_int(7)));

  for (Value v : {a, b, other, big1, big2, c1, c2}) drop_value(v);
}

TEST_F(VmContextTest, StructWordsAreReleasedOnlyThroughTheRegistry) {
  Value s = registry_->alloc_instance(0, {small_int(1)});
  auto count = [&] { return registry_->live_slot(s.index())->refcount.load(); };
  // drop_value leaves a struct word's count as it is. The count goes 1, 1 after the drop, 2 after
  // the clone, 1 after a release, and the second release frees the slot.
  drop_value(s);
  EXPECT_EQ(count(), 1u);
  clone_value(s);
  EXPECT_EQ(count(), 2u);
  release_value(s);
  EXPECT_EQ(count(), 1u);
  release_value(s);
  // The slot is dead now, so count() could not be used to read it.
  EXPECT_FALSE(registry_->is_live(s.index()));
}

TEST_F(VmContextTest, CellAndHandleCountsFollowCloneAndDrop) {
  Value big = value_from_int(INT64_MIN);
  clone_value(big);
  EXPECT_EQ(cell_strong_count(big.as_bigint()), 2);
  drop_value(big);
  // The cell's count goes 1, 2 by the clone, 1 by the drop, 2 by this retain and 1 by the typed
  // drop, so both pairs of calls act on the same count.
  retain_number_cell(big);
  drop_bigint_value(big);
  EXPECT_EQ(cell_strong_count(big.as_bigint()), 1);

  PyRef obj = eval("[1, 2]");
  Value h = handle_from_pyobject(obj.clone());
  retain_handle(h);
  clone_value(h);
  // One occupied slot with three handle references: the handle as made, retain_handle and
  // clone_value.
  EXPECT_EQ(object_table().slots_for_address(reinterpret_cast<uintptr_t>(obj.get())),
            (std::pair<uint64_t, uint64_t>{1, 3}));
  drop_value(h);
  drop_value(h);
  // Read while one handle is left. The table holds one reference to the object however many
  // handles share the slot, so the first two drops do not touch it.
  Py_ssize_t before = Py_REFCNT(obj.get());
  drop_value(h);  // the last handle: the table's reference goes back at once (we hold the GIL)
  EXPECT_EQ(Py_REFCNT(obj.get()), before - 1);
  drop_value(big);
}

}  // namespace
}  // namespace velmor::vm
