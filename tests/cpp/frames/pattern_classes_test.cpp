// What the compilers read of the Python pattern classes: the classification by class (subclasses
// count, look-alikes do not) and the contents of each class.
#include <gtest/gtest.h>

#include <Python.h>

#include <string>

#include "runtime/code/pattern_classes.h"

namespace velmor::vm {
namespace {

// A Python expression evaluated with the seven classes in scope.
PyRef eval_with_patterns(const char* expression) {
  PyRef globals = PyRef::steal(PyDict_New());
  // PyEval_GetBuiltins returns a borrowed reference and PyDict_SetItemString takes its own, so
  // neither this value nor the class objects below are wrapped in a PyRef.
  PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  // The order must follow the values of PatternClass, because the loop casts the index k to the
  // enum: a swapped pair would bind a name to another class and the rows would then build the
  // wrong pattern.
  const char* names[] = {"PatternWildcard", "PatternLiteral", "PatternVar", "PatternOr",
                         "PatternTuple",    "PatternStruct",  "PatternEnum"};
  for (int k = 0; k < kPatternClassCount; ++k)
    PyDict_SetItemString(globals.get(), names[k],
                         reinterpret_cast<PyObject*>(pattern_type_object(static_cast<PatternClass>(k))));
  PyRef r = PyRef::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
  // Printing also clears the Python error, so a failed expression leaves no exception pending; the
  // caller gets a null PyRef and has to test it.
  if (!r) PyErr_Print();
  return r;
}

std::string repr_of(PyObject* object) {
  PyRef text = PyRef::steal(PyObject_Repr(object));
  return text ? PyUnicode_AsUTF8(text.get()) : "<repr failed>";
}

TEST(PatternClasses, TagOfTestsClassMembershipOnly) {
  struct Row {
    const char* expression;
    std::optional<PatternClass> tag;
  };
  // The third row builds its subclass at run time with type(); the fourth has a pattern_tag method
  // returning 2 but no pattern base, so it must give nullopt.
  const Row rows[] = {
      {"PatternWildcard()", PatternClass::Wildcard},
      {"PatternEnum('E', 'V')", PatternClass::Enum},
      {"type('Mine', (PatternTuple,), {})()", PatternClass::Tuple},
      {"type('LooksLike', (), {'pattern_tag': lambda self: 2})()", std::nullopt},
      {"'x'", std::nullopt},
  };
  for (const Row& row : rows) {
    PyRef object = eval_with_patterns(row.expression);
    ASSERT_TRUE(object) << row.expression;
    EXPECT_EQ(pattern_tag_of(object.get()), row.tag) << row.expression;
  }
}

TEST(PatternClasses, ContentsAsTheCompilersReadThem) {
  struct Row {
    const char* expression;
    const char* object;
    const char* name;
    std::optional<std::string> variant;
  };
  // Objects are compared by repr, which also pins the container type: ['value'] stays a list and
  // ('x', 'y') a tuple. A pattern without an object shows None, one without a name has an empty
  // string, and a struct built without a variant gives nullopt.
  const Row rows[] = {
      {"PatternLiteral(-3)", "-3", "", std::nullopt},
      {"PatternVar('x')", "None", "x", std::nullopt},
      {"PatternTuple((PatternVar('a'), ('*', 'rest')))", "(<PatternVar a>, ('*', 'rest'))", "", std::nullopt},
      {"PatternStruct('Option', ['value'], 'Some')", "['value']", "Option", "Some"},
      {"PatternStruct('Point', ('x', 'y'))", "('x', 'y')", "Point", std::nullopt},
      {"PatternEnum('Color', 'Red')", "None", "Color", "Red"},
  };
  for (const Row& row : rows) {
    PyRef object = eval_with_patterns(row.expression);
    ASSERT_TRUE(object) << row.expression;
    auto contents = pattern_contents(object.get());
    ASSERT_TRUE(contents) << row.expression;
    EXPECT_EQ(repr_of(contents->object.get()), row.object) << row.expression;
    EXPECT_EQ(contents->name, row.name) << row.expression;
    EXPECT_EQ(contents->variant, row.variant) << row.expression;
  }
  PyRef other = eval_with_patterns("3");
  // A plain int is refused through the returned error, which carries the TypeError.
  auto refused = pattern_contents(other.get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().matches(PyExc_TypeError));
}

}  // namespace
}  // namespace velmor::vm
