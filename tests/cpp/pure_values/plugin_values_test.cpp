/*
 * Checks the conversions between Python objects, the engine's pure words and the VM's values, as
 * used when calling native plugins. The first half sends Python objects in and inspects the
 * resulting words; the second converts words to VM values or straight back to Python and compares
 * them with evaluated expressions. Live-cell counters and drop hooks run through both halves,
 * showing that references balance on success and on failure. The tests need a running Python
 * interpreter.
 */
#include <gtest/gtest.h>
#include <pybind11/embed.h>
#include <pybind11/pybind11.h>

#include <string>

#include "engine/cells/live_counters.h"
#include "engine/collections/accessors.h"
#include "engine/plugin/plugin_object.h"
#include "engine/pure_equality.h"
#include "engine/function_cell.h"
#include "runtime/value/plugin_values.h"
#include "runtime/value/py_convert.h"
#include "pure_test_support.h"

namespace velmor::vm {
namespace {

namespace py = pybind11;
using namespace engine;
using namespace engine::testing_support;

// A Python error in the expression surfaces as a C++ exception, so a mistyped test case fails
// instead of yielding a null object.
py::object eval(const char* expr) { return py::eval(expr); }

// The error text of a failed conversion; the error indicator is left clear.
std::string error_text(PyError e, PyObject* expected_class) {
  // A wrong class is reported but does not stop the helper, so the text is still compared by the
  // caller.
  EXPECT_TRUE(e.matches(expected_class));
  return py::str(e.value()).cast<std::string>();
}

std::string bigint_text(PureValue v) {
  char* s = mpz_get_str(nullptr, 10, v.as_bigint()->value);
  std::string out(s);
  void (*gmp_free)(void*, size_t);
  // GMP allocated the digits with its own allocator, so they must go back through the matching
  // free function, which also wants the size: the text plus its terminator.
  mp_get_memory_functions(nullptr, nullptr, &gmp_free);
  gmp_free(s, out.size() + 1);
  return out;
}

// The Python class belongs to the plugin host; tests register a bare one on a scratch module,
// kept for the whole run (a registered type is never unregistered).
void register_plugin_object_class() {
  // A static initializer runs once per process, so several tests can call this function.
  // Registering the same C++ type twice would make pybind11 throw.
  static bool done = [] {
    py::object scratch = py::module_::import("types").attr("ModuleType")("plugin_values_test");
    py::class_<NativePluginObject>(scratch, "NativePluginObject").release();
    return true;
  }();
  (void)done;
}

TEST(PyObjectToPureValue, Scalars) {
  struct Case {
    const char* expr;
    uint64_t bits;
  };
  // Words are compared by their bits, which tells -0.0 from 0 and lets NaN be checked at all. The
  // integers touch both ends of the small range, -2**46 and 2**46 - 1. An IntEnum member is an int
  // subclass and passes as its plain number, here 1.
  Case cases[] = {
      {"None", kPureNil.bits},
      {"True", kPureTrue.bits},
      {"False", kPureFalse.bits},
      {"2**40", pure_small_int(int64_t{1} << 40).bits},
      {"-2**46", pure_small_int(-(int64_t{1} << 46)).bits},
      {"2**46 - 1", pure_small_int((int64_t{1} << 46) - 1).bits},
      {"1.5", pure_float(1.5).bits},
      {"-0.0", pure_float(-0.0).bits},
      {"float('nan')", 0x7FF0000000000001ULL},
      {"__import__('enum').IntEnum('E', 'A')['A']", pure_small_int(1).bits},
  };
  for (const Case& c : cases) {
    auto v = pyobject_to_pure_value(eval(c.expr).ptr());
    ASSERT_TRUE(v) << c.expr;
    EXPECT_EQ(v->get().bits, c.bits) << c.expr;
  }
}

TEST(PyObjectToPureValue, IntegersOutside47BitsBecomeCells) {
  uint64_t baseline = live_bigint_count.load();
  // The first two are the nearest integers outside the small range on either side, and 2**63 is
  // the first that no longer fits a signed 64-bit integer. The text comparison catches a lost sign
  // or high limb.
  for (const char* expr : {"2**46", "-2**46 - 1", "2**50", "2**63", "-2**63", "2**200 + 5", "-2**200"}) {
    auto v = pyobject_to_pure_value(eval(expr).ptr());
    ASSERT_TRUE(v) << expr;
    ASSERT_TRUE(v->get().is(PureTag::BigInt)) << expr;
    EXPECT_EQ(bigint_text(v->get()), py::str(eval(expr)).cast<std::string>()) << expr;
  }
  // Each converted word was released at the end of its loop step, so no cell may remain.
  EXPECT_EQ(live_bigint_count.load(), baseline);
}

TEST(PyObjectToPureValue, Containers) {
  auto v = pyobject_to_pure_value(
      eval("[b'\\x00b', 'h\\u00e9', (1, 2.5), {(1, 2): 'pair', 1: 'int', 1.0: 'float', True: 'bool'}]")
          .ptr());
  ASSERT_TRUE(v);
  auto items = list_snapshot(*v->get().as_list());
  ASSERT_EQ(items.size(), 4u);
  // The length is given because the data starts with a zero byte, at which a plain C string would
  // end.
  EXPECT_EQ(items[0]->as_bytes()->data, std::string("\0b", 2));
  EXPECT_EQ(items[1]->as_str()->text, "h\xc3\xa9");
  EXPECT_TRUE(pure_values_equal(items[2].get(), tuple({integer(1), flt(2.5)}).get()));
  const DictCell& d = *items[3]->as_dict();
  auto keys = dict_key_snapshot(d);
  // Python merges the three while evaluating the literal, keeping the key 1 and the last value,
  // "bool"; the conversion must carry that over in the same order.
  ASSERT_EQ(keys.size(), 2u);  // 1, 1.0 and True are one key
  EXPECT_EQ(keys[0].debug_form(), "Tuple([Int(1), Int(2)])");
  EXPECT_EQ(keys[1].debug_form(), "Int(1)");
  EXPECT_EQ(dict_values(d)[1]->as_str()->text, "bool");
}

TEST(PyObjectToPureValue, RefusedValues) {
  struct Case {
    const char* expr;
    const char* text;
  };
  // For nested values the error names the innermost offender: the object in the list, the set in
  // the dict. The string is refused because a lone surrogate has no UTF-8 form.
  Case cases[] = {
      {"{1, 2}", "cannot pass value of type 'set' to a native plugin"},
      {"frozenset()", "cannot pass value of type 'frozenset' to a native plugin"},
      {"1j", "cannot pass value of type 'complex' to a native plugin"},
      {"'\\ud800'", "cannot pass value of type 'str' to a native plugin"},
      {"[1, object()]", "cannot pass value of type 'object' to a native plugin"},
      {"{'k': {2}}", "cannot pass value of type 'set' to a native plugin"},
  };
  for (const Case& c : cases) {
    auto v = pyobject_to_pure_value(eval(c.expr).ptr());
    ASSERT_FALSE(v) << c.expr;
    EXPECT_EQ(error_text(std::move(v.error()), PyExc_TypeError), c.text);
    // The failure travels in the returned error alone; an indicator left set would upset the next
    // Python call.
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST(PyObjectToPureValue, DeepNestingIsARecursionErrorNotACrash) {
  // The reduce wraps 0 in 100000 lists one step at a time, so building the value needs no deep
  // recursion and only the conversion meets the depth limit.
  py::object deep = eval("__import__('functools').reduce(lambda a, _: [a], range(100000), 0)");
  auto v = pyobject_to_pure_value(deep.ptr());
  ASSERT_FALSE(v);
  EXPECT_TRUE(v.error().matches(PyExc_RecursionError));
}

TEST(PyObjectToPureValue, PluginObjectsPassByReference) {
  register_plugin_object_class();
  // Declared ahead of the references below, so it is destroyed after them and the drop hook can
  // still write to it.
  std::vector<uint64_t> dropped;
  // The hook is a lambda without captures, so it can reach this test's vector only through a
  // static pointer.
  static std::vector<uint64_t>* sink = nullptr;
  sink = &dropped;
  ObjectHooks hooks;
  hooks.drop_object = [](uint64_t h) { sink->push_back(h); };
  PureRef word = PureRef::adopt(make_plugin_object(7, hooks));
  py::object instance = py::cast(NativePluginObject(word), py::return_value_policy::move);

  auto passed = pyobject_to_pure_value(instance.ptr());
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->get(), word.get());  // the same cell, one more reference

  // As a dict key it is unhashable on the plugin side.
  py::dict d;
  d[instance] = 1;
  auto refused = pyobject_to_pure_value(d.ptr());
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(std::move(refused.error()), PyExc_TypeError),
            "TypeError: unhashable type: 'extended'");

  // The dict, the Python instance and the first reference let go in turn. Only the converted word
  // still holds the cell, so the hook must not run until that is reset, and then once, with handle
  // 7.
  d = py::dict();
  instance = py::none();
  word = PureRef();
  EXPECT_TRUE(dropped.empty());
  *passed = PureRef();
  EXPECT_EQ(dropped, std::vector<uint64_t>{7});
}

}  // namespace
}  // namespace velmor::vm

namespace velmor::vm {
namespace {

// Python object of a converted word, for comparing with an expression's value.
py::object to_python(PureValue word, const PureCodeTable* codes = nullptr) {
  auto v = convert_pure_value(word, codes);
  EXPECT_TRUE(v);
  // After a failed conversion there is no value to read, so None is returned and the caller's
  // comparison fails as well.
  if (!v) return py::none();
  PyRef o = to_pyobject(*v);
  // Making the Python object does not use up the VM value, so it is released here, and only after
  // it has been read.
  release_value(*v);
  return py::reinterpret_steal<py::object>(o.release());
}

// Entries become the Python strings "code 0", "code 1", ...
class NamedCodes : public PureCodeTable {
 public:
  size_t size() const override { return 2; }
  tl::expected<PyRef, PyError> code_object(size_t i) const override {
    // PyUnicode_FromFormat returns a new reference, which is taken over without adding another.
    return PyRef::steal(PyUnicode_FromFormat("code %zu", i));
  }
};

TEST(ConvertPureValue, ScalarsKeepTheirWord) {
  // The words must come through bit for bit, the error word included; comparing bits also covers
  // NaN and the sign of -0.0. The integer is -2**46, the lowest small one.
  for (PureValue w : {pure_float(-1.5), pure_float(-0.0), pure_float(std::nan("")), kPureNil,
                      kPureTrue, pure_small_int(-70368744177664), PURE_ERROR_WORD}) {
    auto v = convert_pure_value(w, nullptr);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->bits, w.bits);
  }
  // A function index needs no code table at the top level: it becomes a Function value with the
  // same index.
  auto index = convert_pure_value(pure_func_index(5), nullptr);
  ASSERT_TRUE(index);
  EXPECT_TRUE(index->is(Tag::Function));
  EXPECT_EQ(index->index(), 5u);
}

TEST(ConvertPureValue, NumbersGetCellsOfTheirOwn) {
  uint64_t bigints = live_bigint_count.load();
  uint64_t complexes = live_complex_count.load();
  {
    PureRef b = big("1180591620717411303424");
    auto v = convert_pure_value(b.get(), nullptr);
    ASSERT_TRUE(v && v->is(Tag::BigInt));
    // The VM value must have its own cell, since each side releases its number independently.
    EXPECT_NE(static_cast<void*>(v->as_bigint()), static_cast<void*>(b->as_bigint()));
    EXPECT_EQ(mpz_cmp(v->as_bigint()->value, b->as_bigint()->value), 0);
    drop_value(*v);
    // The source complex is a temporary that dies with this statement, so the reads below work
    // only if the conversion made a separate cell.
    auto c = convert_pure_value(complex_obj(1.5, -2).get(), nullptr);
    ASSERT_TRUE(c && c->is(Tag::Complex));
    EXPECT_EQ(c->as_complex()->re, 1.5);
    EXPECT_EQ(c->as_complex()->im, -2);
    drop_value(*c);
  }
  // The inner scope has ended, so the source cells are gone too and both counters must be back
  // where they started.
  EXPECT_EQ(live_bigint_count.load(), bigints);
  EXPECT_EQ(live_complex_count.load(), complexes);
}

TEST(ConvertPureValue, ContainersBecomePythonContainers) {
  PureRef d = own(make_dict());
  dict_set(d.get(), key_of(tuple({integer(1), integer(2)})), own(make_bytes("x")));
  // A function index inside a container becomes the code table's entry, so index 1 turns into
  // "code 1" in the expected dict.
  dict_set(d.get(), key_of(str("f")), own(pure_func_index(1)));
  PureRef s = own(make_set());
  set_add(s.get(), key_of(integer(1)));
  set_add(s.get(), key_of(str("a")));
  PureRef value = list({integer(1), tuple({flt(2.5), str("h\xc3\xa9")}), d, s, big("18446744073709551616")});
  NamedCodes codes;
  py::object expected = eval("[1, (2.5, 'h\\u00e9'), {(1, 2): b'x', 'f': 'code 1'}, {1, 'a'}, 2**64]");
  // Python's own equality compares the whole structure, nested containers included.
  EXPECT_TRUE(to_python(value.get(), &codes).equal(expected));
}

TEST(ConvertPureValue, UnsupportedWords) {
  uint64_t bigints = live_bigint_count.load();
  // The last row fails halfway: its big integer converts before the struct is refused, so the
  // unfinished list has to be given up along with that number.
  PureRef values[] = {
      own(pure_enum(1)),
      own(make_struct(1, {})),
      own(make_function(nullptr, {})),
      own(pure_type_ref(2)),
      own(make_meta_object()),
      list({big("1180591620717411303424"), own(make_struct(1, {}))}),
  };
  for (const PureRef& w : values) {
    auto v = convert_pure_value(w.get(), nullptr);
    ASSERT_FALSE(v) << pure_type_name(w.get());
    EXPECT_EQ(error_text(std::move(v.error()), PyExc_TypeError),
              "cannot convert velmor_vm value: unsupported type");
  }
  EXPECT_FALSE(PyErr_Occurred());
  // The failed list left no Python object holding a converted number behind.
  for (PureRef& w : values) w = PureRef();
  EXPECT_EQ(live_bigint_count.load(), bigints);
}

TEST(PureValueToPyValue, PluginResults) {
  register_plugin_object_class();
  static int drops = 0;
  ObjectHooks hooks;
  hooks.drop_object = [](uint64_t) { ++drops; };
  // The counter is static because the hook cannot capture, so it is reset in case the test runs
  // more than once in a process.
  drops = 0;
  // The call takes over the word's reference, so the new object is handed in without an owner
  // here.
  auto obj = pure_value_to_pyvalue(make_plugin_object(9, hooks));
  ASSERT_TRUE(obj);
  py::object instance = py::reinterpret_steal<py::object>(obj->release());
  // A bare word holds no reference of its own; it is good for comparing only while the instance or
  // back keeps the cell alive.
  PureValue held = instance.cast<NativePluginObject&>().word();
  EXPECT_EQ(plugin_object_of(held)->handle, 9u);
  auto back = pyobject_to_pure_value(instance.ptr());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->get(), held);
  instance = py::none();
  EXPECT_EQ(drops, 0);  // `back` still holds the cell
  *back = PureRef();
  EXPECT_EQ(drops, 1);

  PureRef d = own(make_dict());
  dict_set(d.get(), key_of(tuple({integer(1), str("k")})), integer(2));
  // Release gives the dict's reference to the conversion, which must drop it after building the
  // Python dict.
  auto converted = pure_value_to_pyvalue(d.release());
  ASSERT_TRUE(converted);
  EXPECT_TRUE(py::reinterpret_steal<py::object>(converted->release()).equal(eval("{(1, 'k'): 2}")));

  uint64_t bigints = live_bigint_count.load();
  // The conversion owns the list even when it fails, so both the source number and its converted
  // copy must be gone afterwards.
  auto refused = pure_value_to_pyvalue(list({big("1180591620717411303424"), own(pure_enum(0))}).release());
  ASSERT_FALSE(refused);
  EXPECT_EQ(error_text(std::move(refused.error()), PyExc_TypeError),
            "cannot convert velmor_vm value: unsupported type");
  EXPECT_EQ(live_bigint_count.load(), bigints);  // the plugin's word was released
}

TEST(PureVmErrorToPyErr, IsATypeErrorWithTheDisplayText) {
  // The engine's KeyError does not become Python's KeyError: the class is TypeError, and the
  // original kind survives only in the text.
  PyError e = pure_vm_error_to_pyerr(PureVmError::make(PureVmErrorKind::KeyError, "Int(1)"));
  EXPECT_EQ(error_text(std::move(e), PyExc_TypeError), "KeyError: Int(1)");
}

}  // namespace
}  // namespace velmor::vm
