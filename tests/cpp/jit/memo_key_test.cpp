// The memo key text of calls, from real Python arguments.
#include <gtest/gtest.h>

#include <Python.h>

#include "runtime/jit/memo_key.h"
#include "runtime/value/py_ref.h"

namespace velmor::jit {
namespace {

using vm::PyRef;

// Each call gets a fresh globals dict, so no expression sees names left by another. A failing
// expression is recorded as a test failure, and the reference comes back empty.
PyRef eval(const char* expression) {
  PyRef globals = PyRef::steal(PyDict_New());
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  PyRef out = PyRef::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  EXPECT_TRUE(out) << expression;
  return out;
}

std::string key(const char* args, const char* kwargs) {
  PyRef a = eval(args);
  PyRef k = eval(kwargs);
  auto text = memo_key_text("f", a.get(), k.get());
  EXPECT_TRUE(text);
  return text ? *text : std::string();
}

TEST(MemoKeyTest, Layout) {
  EXPECT_EQ(key("(1, 'a')", "{}"), "f(1,'a')");
  EXPECT_EQ(key("(1,)", "{'b': 2}"), "f(1,b=2)");
  EXPECT_EQ(key("()", "{'b': [1, 2]}"), "f(b=[1, 2])");
  EXPECT_EQ(key("()", "{}"), "f()");
  // Arguments are joined by bare commas, while a nested container keeps the spaces of its own
  // repr, as in (1, [2]).
  EXPECT_EQ(key("(1.0, (1, [2]))", "{'a': 1, 'b': 2}"), "f(1.0,(1, [2]),a=1,b=2)");
  // Keywords keep the order they were passed in, so equal calls can have different keys.
  EXPECT_NE(key("()", "{'a': 1, 'b': 2}"), key("()", "{'b': 2, 'a': 1}"));
}

TEST(MemoKeyTest, AFailingReprIsTheCallersError) {
  // Py_eval_input takes a single expression, hence type() instead of a class statement. The
  // division fails only when the key text asks for the repr.
  PyRef a = eval("(type('R', (), {'__repr__': lambda self: 1 / 0})(),)");
  auto text = memo_key_text("f", a.get(), nullptr);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().matches(PyExc_ZeroDivisionError));
}

}  // namespace
}  // namespace velmor::jit
