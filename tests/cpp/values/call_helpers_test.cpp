/*
 * Pins down the helpers through which the VM reads Python containers, calls Python functions and
 * recognises callables without call attributes. Operands are mostly built by evaluating Python
 * expressions, and errors are compared as one string made by failure(). Ownership is tested by
 * taking live counts before the operand handles exist and comparing them once the result is
 * dropped. A handle that leaked would make the two counts differ.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/value/py_call_helpers.h"
#include "runtime/value/py_convert.h"
#include "values_fixture.h"

namespace velmor::vm {
namespace {

using testing::VmContextTest;

using testing::repr;

// Joins code and text, as in "5 Context not available", so one comparison checks both. An
// unexpected success yields "<no error>" instead of reading an error that is not there.
template <class T>
std::string failure(const VmResult<T>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "<no error>";
  // A pending exception would surface in some later, unrelated Python call, so a helper must clear
  // it once it is turned into a result.
  EXPECT_FALSE(PyErr_Occurred()) << "a helper left a Python error pending";
  return std::to_string(r.error().code()) + " " + r.error().text();
}

TEST_F(VmContextTest, ExpectTuple) {
  PyRef list = eval("[]");
  EXPECT_EQ(failure(expect_tuple(list.get())), "5 'list' object is not an instance of 'tuple'");
  EXPECT_EQ(failure(expect_tuple(Py_None)), "5 'None' is not an instance of 'tuple'");
  // An instance of a tuple subclass passes, and the same object comes back rather than a plain
  // tuple.
  PyRef sub = eval("type('T', (tuple,), {})((1,))");
  EXPECT_EQ(*expect_tuple(sub.get()), sub.get());
}

TEST_F(VmContextTest, TupleItems) {
  PyRef t = eval("('name', True, 7, 1, -1, 'x\\ud800')");
  EXPECT_EQ(*tuple_item_string(t.get(), 0), "name");
  EXPECT_TRUE(*tuple_item_bool(t.get(), 1));
  EXPECT_EQ(*tuple_item_usize(t.get(), 2), 7u);
  EXPECT_EQ(repr(tuple_item(t.get(), 2)->get()), "7");
  // The tuple has six items, so index 6 is the first one past the end.
  EXPECT_EQ(failure(tuple_item(t.get(), 6)), "5 IndexError: tuple index out of range");
  EXPECT_EQ(failure(tuple_item_bool(t.get(), 3)), "5 TypeError: 'int' object is not an instance of 'bool'");
  EXPECT_EQ(failure(tuple_item_string(t.get(), 2)), "5 TypeError: 'int' object is not an instance of 'str'");
  // Comparing rfind at position 0 with 0 tests for a prefix: the exception type is fixed here,
  // while the wording after it is left to Python.
  EXPECT_EQ(failure(tuple_item_usize(t.get(), 0)).rfind("5 TypeError: ", 0), 0u);
  // Item 4 is -1, an int but below the range of usize, so it overflows where the string at item 0
  // is a type error.
  EXPECT_EQ(failure(tuple_item_usize(t.get(), 4)).rfind("5 OverflowError: ", 0), 0u);
  // A lone surrogate is legal in a Python str but has no UTF-8 encoding, so the item has the right
  // type and still fails.
  EXPECT_EQ(failure(tuple_item_string(t.get(), 5)).rfind("5 UnicodeEncodeError: ", 0), 0u);
}

TEST_F(VmContextTest, ValuesFromPyList) {
  PyRef list = eval("[1, 'a', 2**80, None]");
  auto values = values_from_py_list(list.get());
  ASSERT_TRUE(values);
  ASSERT_EQ(values->size(), 4u);
  EXPECT_EQ((*values)[0], small_int(1));
  EXPECT_TRUE((*values)[1].is(Tag::Handle));
  EXPECT_TRUE((*values)[2].is(Tag::BigInt));
  EXPECT_EQ((*values)[3], kNil);
  // The values in the returned vector belong to the caller, which releases each one itself.
  for (Value v : *values) release_value(v);
}

TEST_F(VmContextTest, CallPythonBinaryConsumesOnlyHandleOperands) {
  PyRef add = eval("lambda a, b: a + b");
  // Adding 1 to INT64_MAX gives 9223372036854775808, one more than int64 holds, so the sum must
  // not wrap.
  Value big = value_from_int(INT64_MAX);
  auto sum = call_python_binary(add.get(), big, small_int(1));
  ASSERT_TRUE(sum);
  EXPECT_EQ(repr(to_pyobject(*sum).get()), "9223372036854775808");
  drop_value(*sum);
  drop_value(big);  // still the caller's

  // Taken before the operands are made: the counts match again only if the call released both
  // handles, as the test drops nothing but the result.
  LiveCounts before = collect_live_counts();
  Value left = handle_from_pyobject(eval("[1]"));
  Value right = handle_from_pyobject(eval("[2]"));
  auto joined = call_python_binary(add.get(), left, right);  // both handles consumed
  ASSERT_TRUE(joined);
  EXPECT_EQ(repr(to_pyobject(*joined).get()), "[1, 2]");
  drop_value(*joined);
  EXPECT_EQ(collect_live_counts(), before);

  // The handle is consumed when the call fails too; there is no drop of it here, yet the counts
  // must return to their start.
  Value text = handle_from_pyobject(eval("'s'"));
  EXPECT_EQ(failure(call_python_binary(add.get(), text, small_int(1))),
            "4 can only concatenate str (not \"int\") to str");
  EXPECT_EQ(collect_live_counts(), before);
}

TEST_F(VmContextTest, OperatorFallbacks) {
  // Inverting n gives -n - 1, so 5 becomes -6.
  auto inverted = py_invert(small_int(5));
  ASSERT_TRUE(inverted);
  EXPECT_EQ(*inverted, small_int(-6));

  Value flag = handle_from_pyobject(eval("type('Flag', (), {'__invert__': lambda self: 'inverted'})()"));
  auto r = py_invert(flag);
  ASSERT_TRUE(r);
  EXPECT_EQ(repr(to_pyobject(*r).get()), "'inverted'");
  drop_value(*r);
  drop_value(flag);  // py_invert leaves its operand to the caller

  // The handles below are made inside the calls, leaving the test no name to drop them by. The one
  // count at the end covers the success and both failures.
  LiveCounts before = collect_live_counts();
  auto both = py_bitwise_op("and_", handle_from_pyobject(eval("{1, 2, 3}")), handle_from_pyobject(eval("{2, 3, 4}")));
  ASSERT_TRUE(both);
  EXPECT_EQ(repr(to_pyobject(*both).get()), "{2, 3}");
  drop_value(*both);
  EXPECT_EQ(failure(py_bitwise_op("xor", small_int(1), handle_from_pyobject(eval("'s'")))),
            "4 unsupported operand type(s) for ^: 'int' and 'str'");
  // An unknown operator name fails with code 3, unlike the 4 of a Python type error, and the
  // handle operand is still consumed.
  EXPECT_EQ(failure(py_bitwise_op("no_such_op", handle_from_pyobject(eval("'s'")), small_int(1))),
            "3 module 'operator' has no attribute 'no_such_op'");
  EXPECT_EQ(collect_live_counts(), before);
  // In binary 1100 | 0011 is 1111, hence 15.
  auto x = py_bitwise_op("or_", small_int(12), small_int(3));
  EXPECT_EQ(*x, small_int(15));
}

TEST_F(VmContextTest, ContextRegistry) {
  // A null context is reported in the helper's own words, with no exception name in front, unlike
  // the missing attribute below.
  EXPECT_EQ(failure(context_registry(nullptr)), "5 Context not available");
  PyRef bare = eval("type('Ctx', (), {})()");
  EXPECT_EQ(failure(context_registry(bare.get())), "5 AttributeError: 'Ctx' object has no attribute '_registry'");
  PyRef ctx = eval("type('Ctx', (), {'_registry': 'the registry'})()");
  EXPECT_EQ(repr(context_registry(ctx.get())->get()), "'the registry'");
}

// Only callables whose attributes cannot hold the call protocol's markers skip the lookup; a
// wrong "true" would silently ignore a callable's pass_context.
TEST_F(VmContextTest, LacksCallAttributes) {
  // False only means that the lookup has to be made, so it is also expected where no marker is
  // set, as for a plain lambda, which could be given one at any time.
  struct Case {
    const char* expression;
    bool lacks;
  } cases[] = {
      {"len", true},
      {"[].append", true},
      {"str.join", true},
      {"str", true},
      {"int", true},
      {"object", true},
      {"lambda: 0", false},
      {"type('S', (str,), {})", false},
      {"type('B', (), {'pass_context': True})", false},
      {"type('B', (), {'pass_context': True})()", false},
      {"__import__('functools').partial(len)", false},
      // Method wrappers and slot wrappers have fixed attributes (none settable, none forwarded).
      {"(lambda: 0).__call__", true},
      {"{}.__setitem__", true},
      {"dict.__setitem__", true},
      {"dict.fromkeys", true},
      // A bound method forwards attribute reads to its function, which may carry the markers.
      {"type('C', (), {'f': lambda self: 0})().f", false},
      {"type('M', (type,), {})('T', (), {})", false},
  };
  // The object from eval lives until the end of the full expression, so its raw pointer stays
  // valid during the call.
  for (const Case& c : cases) EXPECT_EQ(lacks_call_attributes(eval(c.expression).get()), c.lacks) << c.expression;
}

}  // namespace
}  // namespace velmor::vm
