/*
 * Python objects go to VM words through from_pyobject and back through to_pyobject, and the checks
 * compare tags, raw bits, object identity and reference counts on the way. What a word converts to
 * depends on the current VmContext: its struct registry, function table, symbols and enums, which
 * some tests swap with a scope object to play a second VM. Words that own something must be let go
 * before a test ends; here struct words go through release_value and bigints, handles and closures
 * through drop_value. Counts are checked between these releases, so the order of the release lines
 * is part of what is tested.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/enums/enum_variant_object.h"
#include "runtime/enums/enum_variants.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/function_table.h"
#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/py_convert.h"
#include "values_fixture.h"

namespace velmor::vm {
namespace {

using testing::VmContextTest;

using testing::repr;

// A failed conversion is recorded without stopping the test, which goes on with kNil and then
// meets its own tag check. The word returned carries its own reference, so the caller has to
// release it when its tag is an owning one.
Value convert(PyObject* o) {
  auto v = from_pyobject(o);
  EXPECT_TRUE(v.has_value());
  return v ? *v : kNil;
}

TEST_F(VmContextTest, IntegersAndFloatsRoundTrip) {
  // The Int tag covers -2**46 to 2**46 - 1, so the range is lopsided: 2**46 is already a BigInt
  // while -2**46, which Python reads as -(2**46), is still an Int. Further out, 2**60 - 1 fills
  // exactly two 30-bit digits, 2**256 - 1 fills exactly four 64-bit limbs, and 2**256 is the first
  // value to need a fifth.
  struct Case {
    const char* source;
    Tag tag;
  } cases[] = {
      {"2**46 - 1", Tag::Int},          {"2**46", Tag::BigInt},      {"-2**46", Tag::Int},
      {"-2**46 - 1", Tag::BigInt},      {"2**80", Tag::BigInt},      {"-2**80", Tag::BigInt},
      {"2**63", Tag::BigInt},           {"-2**63", Tag::BigInt},     {"2**64 + 12345", Tag::BigInt},
      {"-(2**200 + 7)", Tag::BigInt},   {"True", Tag::Bool},         {"False", Tag::Bool},
      {"None", Tag::Nil},               {"complex(1.5, -2)", Tag::Complex},
      // Around the edges of CPython's 30-bit digits and of the four limbs a cell holds itself.
      {"2**30", Tag::Int},              {"-(2**30 - 1)", Tag::Int},  {"2**60 - 1", Tag::BigInt},
      {"-2**60", Tag::BigInt},          {"2**64 - 1", Tag::BigInt},  {"-(2**128 + 2**64 + 3)", Tag::BigInt},
      {"2**192 - 1", Tag::BigInt},      {"2**255", Tag::BigInt},     {"2**256 - 1", Tag::BigInt},
      {"-(2**256 - 1)", Tag::BigInt},   {"2**256", Tag::BigInt},     {"2**270 - 1", Tag::BigInt},
      {"-(2**300 + 1)", Tag::BigInt},
      // Every bit pattern of a digit that straddles two limbs: alternating bits, and a run of
      // ones that ends just past a limb's top.
      {"(2**250 - 1) // 3", Tag::BigInt}, {"-((2**190 - 1) // 3 * 2)", Tag::BigInt},
      {"2**66 - 2**58", Tag::BigInt},     {"2**130 - 2**120 + 5", Tag::BigInt},
  };
  for (const Case& c : cases) {
    PyRef original = eval(c.source);
    Value v = convert(original.get());
    EXPECT_TRUE(v.is(c.tag)) << c.source;
    PyRef back = to_pyobject(v);
    // Equality alone would let a bool come back as an int, since True == 1 in Python, so the type
    // is compared as well.
    EXPECT_EQ(Py_TYPE(back.get()), Py_TYPE(original.get())) << c.source;
    // The comparison returns -1 when it raises, so testing for exactly 1 rejects an error as well
    // as a difference.
    EXPECT_EQ(PyObject_RichCompareBool(back.get(), original.get(), Py_EQ), 1) << c.source << " -> " << repr(back.get());
    drop_value(v);
  }
}

TEST_F(VmContextTest, IntSubclassesLoseTheirClass) {
  PyRef n = eval("type('MyInt', (int,), {})(2**70)");
  Value v = convert(n.get());
  PyRef back = to_pyobject(v);
  // PyLong_Check would accept the subclass too; the exact check proves that a plain int was built.
  // The value 2**70 lies past the Int range, so this goes through a BigInt.
  EXPECT_TRUE(PyLong_CheckExact(back.get()));
  EXPECT_EQ(repr(back.get()), "1180591620717411303424");
  drop_value(v);
}

TEST_F(VmContextTest, NaNFloatKeepsItsObject) {
  PyRef nan = eval("float('nan')");
  Value v = convert(nan.get());
  ASSERT_TRUE(v.is(Tag::Handle));
  // The mask clears the low 32 bits and leaves the fixed upper half of a handle word. That half is
  // itself a NaN bit pattern, so a NaN float kept as raw bits could not be told apart from tagged
  // words by its exponent.
  EXPECT_EQ(v.bits & ~uint64_t{0xFFFFFFFF}, 0x7FFA000100000000ULL);
  PyRef back = to_pyobject(v);
  // A NaN is unequal even to itself, so identity is the check that can show the round trip worked.
  EXPECT_EQ(back.get(), nan.get());
  drop_value(v);

  PyRef other = eval("-1.25");
  Value f = convert(other.get());
  // Ordinary floats are stored as their own IEEE 754 bits, here 0xBFF4000000000000, so the word
  // owns nothing and needs no drop. A float subclass is reduced to the same plain bits below.
  EXPECT_EQ(f.bits, std::bit_cast<uint64_t>(-1.25));
  PyRef sub = eval("type('F', (float,), {})(2.5)");
  Value g = convert(sub.get());
  EXPECT_EQ(g.bits, std::bit_cast<uint64_t>(2.5));
}

TEST_F(VmContextTest, OtherObjectsBecomeOneHandlePerConversion) {
  PyRef list = eval("[1, 2]");
  Value a = convert(list.get());
  Value b = convert(list.get());
  ASSERT_TRUE(a.is(Tag::Handle));
  // Handles are not shared by object identity: the same list converted twice takes two handles,
  // and each has to be dropped on its own.
  EXPECT_NE(a.index(), b.index());
  EXPECT_EQ(to_pyobject(a).get(), list.get());
  drop_value(a);
  drop_value(b);
}

TEST_F(VmContextTest, WordsWithoutAMeaningHereConvertQuietly) {
  // Nothing in this test adds a function, so index 3 has no entry and the word becomes None
  // instead of an error.
  EXPECT_EQ(to_pyobject(make_value(Tag::Function, 3)).get(), Py_None);
  // An id with no symbol behind it comes back as the int 41; a string would have the repr '41'
  // with quotes. A symbol without a dot, below, comes back as a plain str, since it names no enum
  // and variant.
  EXPECT_EQ(repr(to_pyobject(make_value(Tag::EnumVariant, 41)).get()), "41");
  uint32_t plain = symbols_.intern("plain");
  EXPECT_EQ(repr(to_pyobject(make_value(Tag::EnumVariant, plain)).get()), "'plain'");
  EXPECT_EQ(to_pyobject(structs::struct_value(9)).get(), Py_None);  // no such instance
  {
    StructRegistryScope none(nullptr);
    Value s = registry_->alloc_instance(0, {});
    EXPECT_EQ(to_pyobject(s).get(), Py_None);  // no registry current
    // The registry is passed by hand because the enclosing scope leaves none current.
    release_value(registry_.get(), s);
  }
}

TEST_F(VmContextTest, StructProxyErrorsNameTheSlotOrType) {
  auto missing = structs::struct_instance_to_python(*registry_, 5);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().matches(PyExc_RuntimeError));
  EXPECT_EQ(repr(missing.error().value()), "RuntimeError('struct instance #5 not found')");
  // Type index 7 was not registered, so the slot is found and the lookup then fails at its type,
  // which reaches the second error message.
  Value s = registry_->alloc_instance(7, {});
  auto untyped = structs::struct_instance_to_python(*registry_, s.index());
  ASSERT_FALSE(untyped);
  EXPECT_EQ(repr(untyped.error().value()), "RuntimeError('struct type #7 not found')");
  release_value(s);
}

TEST_F(VmContextTest, EnumVariantsConvertThroughTheSymbolTable) {
  auto red = intern_enum_variant("Color", "Red");
  auto methods = std::make_shared<MethodTable>();
  set_type_registry(make_arc<VariantMethodMap>());
  // The methods are filed under the qualified name, enum and variant joined by a dot, and the
  // converted object must carry that very table, not a copy of it.
  register_named_type("Color.Red", methods);
  PyRef obj = to_pyobject(make_value(Tag::EnumVariant, *red));
  ASSERT_TRUE(enums::is_enum_variant_object(obj.get()));
  EXPECT_EQ(repr(obj.get()), "Color.Red");
  EXPECT_EQ(enums::as_enum_variant(obj.get())->methods, methods);
  EXPECT_EQ(convert(obj.get()), make_value(Tag::EnumVariant, *red));

  // A variant of an enum this VM has never seen defines it.
  PyRef foreign = enums::new_enum_variant_object("Shape", "Empty", "Shape.Empty");
  Value v = convert(foreign.get());
  ASSERT_TRUE(v.is(Tag::EnumVariant));
  EXPECT_EQ(enum_variant_name(v.index()), "Shape.Empty");
  ASSERT_NE(enums_.find_registered_type("Shape"), nullptr);
  PyRef again = to_pyobject(v);
  EXPECT_EQ(PyObject_RichCompareBool(again.get(), foreign.get(), Py_EQ), 1);
  // Equal objects must hash alike, or the two could not stand for one another as dict keys.
  EXPECT_EQ(PyObject_Hash(again.get()), PyObject_Hash(foreign.get()));
}

class FunctionConversionTest : public VmContextTest {
 protected:
  // A name is enough here, since these tests convert functions without running them.
  static CodeRef code(const char* name) {
    CodeRef c = make_arc<CodeObject>();
    c->name = name;
    return c;
  }
};

// The object keeps its closure cell: converted back it is the same closure, also after every
// word of it is gone, and the cell goes with the object.
TEST_F(FunctionConversionTest, ClosuresComeBackAsTheSameCellWhileTheObjectLives) {
  Value closure = make_closure(code("adder"), PyRef::borrow(Py_None), nullptr, PyRef());
  FuncSlot* slot = closure_of(closure);
  PyRef f = to_pyobject(closure);
  ASSERT_TRUE(is_vm_function(f.get()));
  EXPECT_EQ(as_vm_function(f.get())->name, "adder");
  Value back = convert(f.get());
  EXPECT_EQ(back, closure);
  // The three references are the word closure, the object f and the word back.
  EXPECT_EQ(cell_strong_count(slot), 3);
  drop_value(back);
  drop_value(closure);
  EXPECT_EQ(cell_strong_count(slot), 1);
  // Both words are gone by now, so this one is made from the reference that f holds itself, and it
  // must lead to the same cell.
  Value again = convert(f.get());
  ASSERT_TRUE(again.is(Tag::Closure));
  EXPECT_EQ(closure_of(again), slot);
  drop_value(again);
  f.reset();  // the fixture checks that the cell is gone
}

TEST_F(FunctionConversionTest, FunctionWordsComeBackOnlyOnTheirOwnTable) {
  uint32_t index = functions_.add(FunctionEntry{code("f"), nullptr, PyRef()});
  Value word = make_value(Tag::Function, index);
  PyRef f = to_pyobject(word);
  ASSERT_TRUE(is_vm_function(f.get()));
  EXPECT_EQ(as_vm_function(f.get())->function_index, index);
  EXPECT_EQ(convert(f.get()), word);

  // Another VM on this thread has its own table, whose entry `index` is some other function.
  FunctionTable other;
  other.add(FunctionEntry{code("g"), nullptr, PyRef()});
  // The registry, symbols and enums stay the same, so the function table is the one difference
  // that can turn the result into a handle.
  VmContextScope second(VmContext{registry_.get(), &other, &symbols_, &enums_, {}});
  Value crossed = convert(f.get());
  ASSERT_TRUE(crossed.is(Tag::Handle));
  drop_value(crossed);
}

class StructConversionTest : public VmContextTest {
 protected:
  void SetUp() override {
    VmContextTest::SetUp();
    // The base SetUp has to run first because it provides registry_. The last member, 42, takes
    // part in matching shapes: a detached Point with the same fields but 43 stays an object
    // further down.
    point_ = registry_->add_type(structs::StructType{"Point", {"x", "y"}, 42});
  }
  uint32_t point_ = 0;
};

TEST_F(StructConversionTest, AProxyOfThisRegistryComesBackAsItsSlot) {
  PyRef label = eval("'p'");
  // The instance takes over the field words it is given, which is why the label's handle is not
  // dropped here.
  Value s = registry_->alloc_instance(point_, {small_int(1), handle_from_pyobject(label.clone())});
  PyRef proxy = to_pyobject(s);
  ASSERT_TRUE(structs::is_velmor_struct(proxy.get()));
  structs::VelmorStructObject* p = structs::as_velmor_struct(proxy.get());
  EXPECT_EQ(p->table->type_name, "Point");
  EXPECT_EQ(p->registry_id, registry_->key());
  EXPECT_EQ(repr(structs::proxy_field_values(*p)), "[1, 'p']");
  EXPECT_EQ(registry_->live_slot(s.index())->refcount.load(), 2u);  // the word and the proxy

  Value back = convert(proxy.get());
  EXPECT_EQ(back, s);
  // The count is now s, back and the proxy. Both words are released next, while the proxy still
  // lives, to show that its reference alone keeps the slot.
  EXPECT_EQ(registry_->live_slot(s.index())->refcount.load(), 3u);
  release_value(back);
  release_value(s);
  EXPECT_TRUE(registry_->is_live(s.index()));
  proxy.reset();  // the proxy's reference was the last one
  EXPECT_FALSE(registry_->is_live(s.index()));
}

TEST_F(StructConversionTest, SharedInstancesGiveOneProxyPerConversion) {
  Value inner = registry_->alloc_instance(point_, {small_int(1), small_int(2)});
  // The outer instance takes one reference for each field, and inner appears in two, so a second
  // one is added first. Releasing outer later gives back both.
  clone_value(inner);
  Value outer = registry_->alloc_instance(point_, {inner, inner});
  PyRef proxy = to_pyobject(outer);
  PyObject* values = structs::proxy_field_values(*structs::as_velmor_struct(proxy.get()));
  EXPECT_EQ(PyList_GET_ITEM(values, 0), PyList_GET_ITEM(values, 1));
  // The word inner is still valid here because outer, which owns its references, is released only
  // at the end.
  PyRef second = to_pyobject(inner);
  EXPECT_NE(second.get(), PyList_GET_ITEM(values, 0)) << "identity holds within one conversion only";
  release_value(outer);
}

TEST_F(StructConversionTest, AProxyFromAnotherPipelineBecomesAnInstanceHere) {
  auto elsewhere = structs::StructRegistry::create();
  uint32_t their_point = elsewhere->add_type(structs::StructType{"Point", {"x", "y"}, 42});
  PyRef proxy;
  {
    VmContextScope there(VmContext{elsewhere.get(), &functions_, &symbols_, &enums_, {}});
    // INT64_MAX is beyond the Int range, so the second field is a BigInt and the copy has to carry
    // over more than an inline word.
    Value theirs = elsewhere->alloc_instance(their_point, {small_int(3), value_from_int(INT64_MAX)});
    proxy = to_pyobject(theirs);
    release_value(theirs);
  }
  Value mine = convert(proxy.get());
  ASSERT_TRUE(mine.is(Tag::Struct));
  // One reference is mine and the other belongs to the proxy, which the conversion has moved to
  // the new slot. That is why converting it again gives the same word instead of a second
  // instance.
  EXPECT_EQ(registry_->live_slot(mine.index())->refcount.load(), 2u);
  EXPECT_EQ(elsewhere->live_instances(), 0u) << "the proxy let go of its old slot";
  EXPECT_EQ(structs::as_velmor_struct(proxy.get())->registry_id, registry_->key());
  Value again = convert(proxy.get());
  EXPECT_EQ(again, mine);
  std::optional<Value> x = structs::get_struct_field_raw(registry_->key(), mine.index(), 0);
  ASSERT_TRUE(x);
  EXPECT_EQ(*x, small_int(3));
  release_value(mine);
  release_value(again);
  proxy.reset();
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(StructConversionTest, AProxyOfAnUnknownShapeStaysAnObject) {
  PyRef values = eval("[1, 2]");
  PyRef detached = structs::new_detached_struct("Point", {"x", "y"}, std::move(values), 43);
  Value v = convert(detached.get());
  ASSERT_TRUE(v.is(Tag::Handle));
  drop_value(v);

  // The flag is used up by the next struct conversion, so the order of the two conversions below
  // matters: the first yields a handle, the second an instance.
  structs::set_struct_pass_through(true);
  PyRef known = structs::new_detached_struct("Point", {"x", "y"}, eval("[1, 2]"), 42);
  Value through = convert(known.get());
  EXPECT_TRUE(through.is(Tag::Handle)) << "one-shot pass-through";
  Value copied = convert(known.get());
  EXPECT_TRUE(copied.is(Tag::Struct)) << "the flag is spent";
  drop_value(through);
  release_value(copied);
  known.reset();
}

TEST_F(StructConversionTest, AccessorsByKey) {
  Value s = registry_->alloc_instance(point_, {small_int(1), small_int(2)});
  // The functions that take a key find the registry through this registration; with key + 1000,
  // which is not registered, the setter below returns false.
  structs::register_struct_registry(registry_->key(), registry_);
  uint64_t key = registry_->key();
  EXPECT_FALSE(structs::is_struct_hashed(key, s.index()));
  structs::mark_struct_hashed(key, s.index());
  EXPECT_TRUE(structs::is_struct_hashed(key, s.index()));
  EXPECT_FALSE(structs::is_struct_inherited(key, s.index()));

  PyRef big = eval("2**90");
  EXPECT_TRUE(structs::set_struct_field_from_py(key, s.index(), 1, big.get()));
  EXPECT_TRUE(structs::get_struct_field_raw(key, s.index(), 1)->is(Tag::BigInt));
  EXPECT_FALSE(structs::set_struct_field_from_py(key, s.index(), 2, big.get()));  // no such field
  EXPECT_FALSE(structs::set_struct_field_from_py(key + 1000, s.index(), 0, big.get()));
  EXPECT_FALSE(structs::is_struct_hashed(0, s.index()));
  EXPECT_EQ(structs::get_struct_field_raw(key, 99, 0), std::nullopt);

  // A handle to a proxy of this registry unwraps to the slot itself.
  Value h = handle_from_pyobject(to_pyobject(s));
  // Unwrapping uses up the handle, and with it the proxy, and returns a reference to the slot. The
  // test therefore releases unwrapped but not h, and a leftover proxy would show in the final live
  // count.
  Value unwrapped = structs::unwrap_struct_handle(h);
  EXPECT_EQ(unwrapped, s);
  EXPECT_EQ(structs::unwrap_struct_handle(small_int(4)), small_int(4));
  release_value(unwrapped);
  // This gives back the reference of s itself, the last one, so no instance is left.
  structs::release_struct_in_registry(key, s.index());
  EXPECT_EQ(registry_->live_instances(), 0u);
}

}  // namespace
}  // namespace velmor::vm
