#include <gtest/gtest.h>

#include <Python.h>

#include <string>

#include "runtime/value/py_ref.h"
#include "runtime/value/text/str_append.h"

namespace velmor::vm {
namespace {

PyRef text(const char* utf8) { return PyRef::steal(PyUnicode_FromString(utf8)); }

// A str grown for its sole holder reads, measures and hashes as the str made whole, whichever
// road the append took: grown where it is (ASCII on ASCII), or CPython's (another kind on either
// side, a str already hashed, one that is interned or held twice, an empty tail).
TEST(StrAppend, TheGrownStrIsTheJoinedStr) {
  struct Case {
    const char* name;
    const char* left;
    const char* tail;
    bool hashed;
    bool interned;
  };
  const Case cases[] = {
      {"ascii on ascii", "line of ", "pieces", false, false},
      {"short", "ab", "c", false, false},
      {"an empty tail", "abc", "", false, false},
      {"a latin-1 tail", "caf", "\xc3\xa9", false, false},
      {"a latin-1 str", "\xc3\xa9t\xc3\xa9 ", "long", false, false},
      {"a wide tail", "snow ", "\xe2\x98\x83", false, false},
      {"a hashed str", "key ", "part", true, false},
      {"an interned str", "interned_name_", "x", false, true},
  };
  for (const Case& c : cases) {
    const std::string joined = std::string(c.left) + c.tail;
    PyObject* s = PyUnicode_FromString(c.left);  // more than one character: not a cached str
    ASSERT_TRUE(s) << c.name;
    if (c.hashed) {
      ASSERT_NE(PyObject_Hash(s), -1) << c.name;
    }
    if (c.interned) PyUnicode_InternInPlace(&s);
    PyRef tail = text(c.tail);
    append_to_sole_str(&s, tail.get());
    ASSERT_TRUE(s) << c.name;
    PyRef grown = PyRef::steal(s);
    PyRef expected = text(joined.c_str());
    EXPECT_EQ(_PyUnicode_CheckConsistency(grown.get(), 1), 1) << c.name;
    EXPECT_EQ(PyUnicode_Compare(grown.get(), expected.get()), 0) << c.name;
    EXPECT_EQ(PyUnicode_GET_LENGTH(grown.get()), PyUnicode_GET_LENGTH(expected.get())) << c.name;
    EXPECT_EQ(PyObject_Hash(grown.get()), PyObject_Hash(expected.get())) << c.name;
    EXPECT_STREQ(PyUnicode_AsUTF8(grown.get()), joined.c_str()) << c.name;
  }
}

// Many appends in a row, through every size the allocator moves a str between.
TEST(StrAppend, GrowsAcrossAllocationSizes) {
  PyObject* s = PyUnicode_FromString("x");
  PyRef piece = text("abcdefg");
  std::string joined = "x";
  for (int i = 0; i < 200; ++i) {
    append_to_sole_str(&s, piece.get());
    joined += "abcdefg";
    ASSERT_TRUE(s);
  }
  PyRef grown = PyRef::steal(s);
  EXPECT_EQ(_PyUnicode_CheckConsistency(grown.get(), 1), 1);
  EXPECT_STREQ(PyUnicode_AsUTF8(grown.get()), joined.c_str());
}

}  // namespace
}  // namespace velmor::vm
