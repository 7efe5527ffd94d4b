#include <gtest/gtest.h>

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "runtime/value/dict_key_hash.h"
#include "runtime/value/dict_tables.h"
#include "values_fixture.h"

namespace velmor::vm {
namespace {

using testing::repr;
using testing::VmContextTest;

// `d[k]` of each dict and key (a pair of a Python expression) agrees with the dict's own lookup:
// a key object the dict holds itself, an equal str that is another object, a missing key, keys
// behind a deleted entry and behind collisions, a table wide enough for 16-bit indices, a table
// of keys of any kind, an instance's split table, and int keys. The read of a held key answers only where
// the table holds the key object itself (and never on an interpreter whose tables we do not read),
// and null for the rest, with no error set.
TEST_F(VmContextTest, DictStrItemsAgreeWithTheDictsLookup) {
  static const std::pair<const char*, bool> kCases[] = {
      {"(lambda d: (d, list(d)[1]))({'id': 1, 'score': 2, 'name': 3})", true},
      {"({'id': 1, 'score': 2}, ''.join(['sc', 'ore']))", false},
      {"({'id': 1, 'score': 2}, 'gone')", false},
      {"(lambda d: (d.pop('a'), d)[1:] + (list(d)[-1],))(dict.fromkeys('abcdefgh', 0))", true},
      {"(lambda d: (d, list(d)[-1]))({str(i): i for i in range(0, 64, 8)})", true},
      {"(lambda d: (d, list(d)[777]))({'k%d' % i: i for i in range(1000)})", true},
      {"(lambda d: (d, list(d)[0]))({'id': 1, 2: 'two'})", true},
      {"(lambda o: (o.__dict__, list(o.__dict__)[0]))(type('C', (), {'__init__': lambda s: setattr(s, 'x', 5)})())",
       false},
      // A str key answered missing or equal by the table's own probes, in either kind of table:
      // missing in each, missing past a deleted entry, an equal wider str, an equal str and a
      // missing one beside keys of other kinds, probes that run out, and a key of another kind
      // at the str's hash, whose own __eq__ the dict must run.
      {"({'id': 1, 2: 'two'}, 'gone')", false},
      {"(lambda d: (d.pop('a'), d)[1:] + ('a',))(dict.fromkeys('abcdefgh', 0))", false},
      {"({'caf\\xe9': 1, 'x': 2}, ''.join(['caf', '\\xe9']))", false},
      {"({'score': 1, 2: 'two'}, ''.join(['sc', 'ore']))", false},
      {"({'k%d' % i: i for i in range(1000)}, 'k1000')", false},
      {"(lambda s: ({type('K', (), {'__hash__': lambda k: hash(s), '__eq__': lambda k, o: o == s})(): 1}, s))"
       "(''.join(['ke', 'y']))",
       false},
      // Int keys: the interpreter's own small ints, an equal bool or float the dict holds instead,
      // a key of the same hash before the one looked for, and a missing one.
      {"({1: 'a', -5: 'b', 256: 'c'}, 256)", true},
      {"({True: 'a', 2: 'b'}, 1)", false},
      {"({1.0: 'a'}, 1)", false},
      {"({-1: 'a', -2: 'b'}, -2)", false},
      {"({3: 'a'}, 4)", false},
  };
  const bool tables_read = velmor_small_int_count != 0;
  for (const auto& [source, held] : kCases) {
    PyRef pair = eval(source);
    ASSERT_TRUE(pair) << source;
    PyObject* const dict = PyTuple_GET_ITEM(pair.get(), 0);
    PyObject* const key = PyTuple_GET_ITEM(pair.get(), 1);
    PyObject* const expected = PyDict_GetItemWithError(dict, key);
    EXPECT_EQ(velmor_dict_str_item(dict, key, PyObject_Hash(key)), expected) << source;
    EXPECT_EQ(velmor_dict_item_held(dict, key, PyObject_Hash(key)), held && tables_read ? expected : nullptr)
        << source;
    EXPECT_FALSE(PyErr_Occurred()) << source;
  }
}

// A template's copy takes its values in place only where its entries are the keys given, in
// order, with nothing deleted; the values put in are the dict's, and a value that may hold
// others has the dict tracked by the collector.
// An int key's object is the interpreter's own object of that int inside the cached range (the
// object a dict built at the key holds, found there by identity) and an equal int past either
// end of it.
TEST_F(VmContextTest, IntKeyObjectsAreTheInterpretersOwnSmallInts) {
  static const int64_t kKeys[] = {-7, -6, -5, -4, -1, 0, 1, 255, 256, 257, 258, int64_t{1} << 40, -(int64_t{1} << 40)};
  for (const int64_t n : kKeys) {
    PyRef made = PyRef::steal(int_key_object(n));
    PyRef expected = PyRef::steal(PyLong_FromLongLong(n));
    ASSERT_TRUE(made && expected) << n;
    EXPECT_EQ(PyLong_AsLongLong(made.get()), n);
    EXPECT_EQ(made.get() == expected.get(), n >= -5 && n <= 256) << n;
  }
}

TEST_F(VmContextTest, DictFillsTakeOnlyATableOfTheGivenKeys) {
  PyRef a = eval("'a'");
  PyRef b = eval("'b'");
  auto copied = [&](const char* source) {
    PyRef made = eval(source);
    return PyRef::steal(PyDict_Copy(made.get()));
  };
  PyRef tmpl = eval("dict()");
  PyDict_SetItem(tmpl.get(), a.get(), Py_None);
  PyDict_SetItem(tmpl.get(), b.get(), Py_None);
  const std::array<PyObject*, 2> keys{a.get(), b.get()};
  const std::array<PyObject*, 2> reversed{b.get(), a.get()};
  PyRef copy = PyRef::steal(PyDict_Copy(tmpl.get()));
  EXPECT_TRUE(velmor_dict_entries_are(copy.get(), keys.data(), 2));
  EXPECT_FALSE(velmor_dict_entries_are(copy.get(), reversed.data(), 2));
  EXPECT_FALSE(velmor_dict_entries_are(copy.get(), keys.data(), 1));
  PyRef deleted = copied("(lambda d: (d.pop('c'), d)[1])({'a': None, 'c': None, 'b': None})");
  EXPECT_FALSE(velmor_dict_entries_are(deleted.get(), keys.data(), 2));
  PyRef other_kinds = copied("{'a': None, 2: None}");
  EXPECT_FALSE(velmor_dict_entries_are(other_kinds.get(), keys.data(), 2));

  EXPECT_FALSE(PyObject_GC_IsTracked(copy.get()));
  const std::array<PyObject*, 2> values{PyLong_FromLong(7), PyList_New(0)};
  velmor_dict_fill_values(copy.get(), values.data(), 2);
  EXPECT_EQ(repr(copy.get()), "{'a': 7, 'b': []}");
  EXPECT_TRUE(PyObject_GC_IsTracked(copy.get()));
  EXPECT_EQ(repr(tmpl.get()), "{'a': None, 'b': None}");
}

// A template's copy, by the direct road and by the public one, is a dict of the template's own
// entries that lives apart from it: equal to PyDict_Copy's, holding a reference to each key, a
// table of its own that grows and is changed without the template seeing it (a literal of one
// key, three, and six, past the smallest table). A template of a table the copy does not take
// (an entry deleted, a key of another kind, a key given that is not the table's) gets none.
TEST_F(VmContextTest, TemplateCopiesAreDictsOfTheTemplatesEntries) {
  using Copy = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t);
  const std::array<std::pair<const char*, Copy>, 2> roads{{{"direct", velmor_dict_template_copy},
                                                           {"public", velmor_dict_template_copy_public}}};
  for (const char* names : {"id", "id score name", "id a b c d e"}) {
    PyRef split = PyRef::steal(PyUnicode_Split(PyRef::steal(PyUnicode_FromString(names)).get(), nullptr, -1));
    const Py_ssize_t count = PyList_GET_SIZE(split.get());
    std::vector<PyObject*> keys;
    PyRef tmpl = eval("dict()");
    for (Py_ssize_t k = 0; k < count; ++k) {
      keys.push_back(PyList_GET_ITEM(split.get(), k));
      PyDict_SetItem(tmpl.get(), keys.back(), Py_None);
    }
    ASSERT_TRUE(velmor_dict_entries_are(tmpl.get(), keys.data(), count)) << names;
    const std::string expected = repr(PyRef::steal(PyDict_Copy(tmpl.get())).get());
    for (const auto& [road, copy_of] : roads) {
      const Py_ssize_t held = Py_REFCNT(keys[0]);
      PyRef copy = PyRef::steal(copy_of(tmpl.get(), keys.data(), count));
      ASSERT_TRUE(copy) << road << " " << names;
      EXPECT_TRUE(velmor_dict_entries_are(copy.get(), keys.data(), count)) << road << " " << names;
      EXPECT_EQ(repr(copy.get()), expected) << road << " " << names;
      EXPECT_EQ(Py_REFCNT(keys[0]), held + 1) << road << " " << names;
      std::vector<PyObject*> values;
      for (Py_ssize_t k = 0; k < count; ++k) values.push_back(PyLong_FromSsize_t(k));
      velmor_dict_fill_values(copy.get(), values.data(), count);
      PyRef extra = eval("'extra'");
      ASSERT_EQ(PyDict_SetItem(copy.get(), extra.get(), Py_True), 0);
      for (int i = 0; i < 20; ++i)
        ASSERT_EQ(PyDict_SetItem(copy.get(), PyRef::steal(PyLong_FromLong(i)).get(), Py_None), 0);
      ASSERT_EQ(PyDict_DelItem(copy.get(), keys[0]), 0);
      EXPECT_EQ(PyDict_Size(copy.get()), count + 20) << road << " " << names;
      EXPECT_EQ(PyDict_GetItemWithError(copy.get(), extra.get()), Py_True) << road << " " << names;
      EXPECT_EQ(repr(tmpl.get()), expected) << road << " " << names;
      copy = PyRef();
      EXPECT_EQ(Py_REFCNT(keys[0]), held) << road << " " << names;
    }
  }
  PyRef a = eval("'a'");
  PyRef b = eval("'b'");
  const std::array<PyObject*, 2> keys{a.get(), b.get()};
  const std::array<PyObject*, 2> reversed{b.get(), a.get()};
  PyRef plain = eval("dict()");
  PyDict_SetItem(plain.get(), a.get(), Py_None);
  PyDict_SetItem(plain.get(), b.get(), Py_None);
  PyRef deleted = eval("(lambda d: (d.pop('c'), d)[1])({'a': None, 'c': None, 'b': None})");
  PyRef other_kinds = eval("{'a': None, 2: None}");
  for (const auto& [road, copy_of] : roads) {
    EXPECT_EQ(copy_of(deleted.get(), keys.data(), 2), nullptr) << road;
    EXPECT_EQ(copy_of(other_kinds.get(), keys.data(), 2), nullptr) << road;
    EXPECT_FALSE(PyErr_Occurred()) << road;
  }
  EXPECT_EQ(velmor_dict_template_copy_public(plain.get(), reversed.data(), 2), nullptr);
}

// A new dict filled straight into its table is the dict that the same pairs inserted one by one
// make: the same entries in the same order, each key found by the dict's own lookup (so each
// index is where the inserts' probes put it, keys whose places meet among them), the references
// handed over, and a table that the dict's own inserts and deletes then grow and change as the
// reference's. Twelve sets of one to five keys (at eight places, most sets meet), a value that
// holds others (the dict tracked by the collector); six pairs and a key twice are refused with
// nothing done.
TEST_F(VmContextTest, NewStrDictFillsAreTheDictsTheInsertsMake) {
  for (int set = 0; set < 12; ++set) {
    const Py_ssize_t count = 1 + set % 5;
    std::vector<PyObject*> pairs;
    std::vector<Py_hash_t> hashes;
    PyRef expected = eval("dict()");
    for (Py_ssize_t k = 0; k < count; ++k) {
      PyObject* const key = PyUnicode_FromFormat("k%d_%d", set, static_cast<int>(k));
      PyObject* const value = k == 2 ? PyList_New(0) : PyLong_FromSsize_t(k * 1000 + set);
      ASSERT_EQ(PyDict_SetItem(expected.get(), key, value), 0);
      pairs.push_back(key);
      pairs.push_back(value);
      hashes.push_back(PyObject_Hash(key));
    }
    const Py_ssize_t held = Py_REFCNT(pairs[0]);
    PyRef dict = eval("dict()");
    ASSERT_EQ(velmor_dict_fill_new_str(dict.get(), pairs.data(), hashes.data(), count), count) << set;
    EXPECT_EQ(Py_REFCNT(pairs[0]), held) << set;  // the caller's reference is the dict's now
    EXPECT_EQ(repr(dict.get()), repr(expected.get())) << set;
    EXPECT_EQ(PyObject_GC_IsTracked(dict.get()), PyObject_GC_IsTracked(expected.get())) << set;
    EXPECT_EQ(PyObject_GC_IsTracked(dict.get()), count > 2 ? 1 : 0) << set;
    for (Py_ssize_t k = 0; k < count; ++k)
      EXPECT_EQ(PyDict_GetItemWithError(dict.get(), pairs[2 * k]), pairs[2 * k + 1]) << set << " " << k;
    for (PyObject* d : {dict.get(), expected.get()}) {
      for (int i = 0; i < 20; ++i)
        ASSERT_EQ(PyDict_SetItem(d, PyRef::steal(PyUnicode_FromFormat("more%d", i)).get(), Py_None), 0);
      ASSERT_EQ(PyDict_DelItem(d, pairs[0]), 0);
    }
    EXPECT_EQ(repr(dict.get()), repr(expected.get())) << set;
    EXPECT_EQ(PyObject_RichCompareBool(dict.get(), expected.get(), Py_EQ), 1) << set;
  }
  PyRef a = eval("'a'");
  PyRef b = eval("'b'");
  PyRef dict = eval("dict()");
  const std::array<PyObject*, 4> twice{a.get(), Py_None, a.get(), Py_True};
  const std::array<Py_hash_t, 2> twice_hashes{PyObject_Hash(a.get()), PyObject_Hash(a.get())};
  EXPECT_EQ(velmor_dict_fill_new_str(dict.get(), twice.data(), twice_hashes.data(), 2), 0);
  std::array<PyObject*, 12> six{};
  std::array<Py_hash_t, 6> six_hashes{};
  for (std::size_t k = 0; k < 6; ++k) {
    six[2 * k] = k % 2 ? b.get() : a.get();
    six[2 * k + 1] = Py_None;
    six_hashes[k] = static_cast<Py_hash_t>(k);
  }
  EXPECT_EQ(velmor_dict_fill_new_str(dict.get(), six.data(), six_hashes.data(), 6), 0);
  EXPECT_EQ(PyDict_Size(dict.get()), 0);
  EXPECT_FALSE(PyErr_Occurred());
}

}  // namespace
}  // namespace velmor::vm
