// Attribute, item, membership, identity and type-of instructions through the dispatch loop:
// struct instances served from the registry (fields, methods, typed fields, hashed and
// captured instances), user type objects the VM declared, Python objects, slices, operator
// methods of `in`, identity of handles and cells, and the names TypeOf gives.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/bound_method.h"
#include "runtime/value/object_table.h"
#include "vm_fixture.h"

namespace velmor::vm {
namespace {

using testing::make_code;
using Op = OpCode;

// v stays the caller's, so a test can read a result here and still has to release it. The text is
// copied into the string before the Python object holding it goes.
std::string repr_of(Value v) {
  PyRef o = to_pyobject(v);
  PyRef r = PyRef::steal(PyObject_Repr(o.get()));
  return r ? PyUnicode_AsUTF8(r.get()) : "<repr failed>";
}

// Gives a test the type 'Point' and one instance of it, with x = 1 unchecked and ratio = 0.5 and
// count = 2 checked. The fixture owns one reference to that instance; tests pass further ones from
// point() to the code they run. The methods have trivial bodies that return one of their
// arguments, so a result shows which arguments arrived.
class AccessTest : public testing::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    structs::StructRegistry& registry = *machine().struct_registry;
    // The word left on the stack at the end is the result, so this code returns its first argument
    // and the next one its second.
    CodeRef self = make_code({.bytecode = {{Op::LoadLocal, 0}}, .nlocals = 1, .nargs = 1});
    CodeRef second = make_code({.bytecode = {{Op::LoadLocal, 1}}, .nlocals = 2, .nargs = 2});
    // Two function objects over the same code: comparing addresses then tells whether GetAttr
    // found norm or origin.
    method_ = new_vm_function(self, nullptr, PyRef());
    static_ = new_vm_function(self, nullptr, PyRef());
    // Field order matters, since the tests read fields by index. As the tests below show,
    // builtin(1) accepts and stores floats, builtin(0) ints, and x without a check takes a value
    // as it is.
    structs::StructType point{.name = "Point",
                              .fields = {{.name = "x"},
                                         {.name = "ratio", .check = TypeAnnotation::builtin(1)},
                                         {.name = "count", .check = TypeAnnotation::builtin(0)}}};
    // The type gets a reference of its own, so method_ stays valid for comparisons.
    point.methods.emplace("norm", method_.clone());
    point.methods.emplace("op_not_in", new_vm_function(second, nullptr, PyRef()));
    point.static_methods.emplace("origin", static_.clone());
    point_id_ = registry.add_type(std::move(point));
    point_ = registry.alloc_instance(point_id_, {small_int(1), value_from_float(0.5), small_int(2)});
  }
  void TearDown() override {
    // Goes first, while the machine and its registry are still up; this is the fixture's own
    // reference.
    release(point_);
    // The keys are raw pointers that own a reference, taken by the test that filled the map. They
    // are given back here, and the maps emptied, before the base class tears the machine down.
    for (auto& [object, id] : machine().struct_type_ids) Py_DECREF(object);
    machine().struct_type_ids.clear();
    for (auto& [object, id] : machine().enum_type_ids) Py_DECREF(object);
    machine().enum_type_ids.clear();
    // The function objects are dropped before the base teardown too, so they do not outlive the
    // machine's set-up.
    method_ = PyRef();
    static_ = PyRef();
    VmTest::TearDown();
  }

  // Running code uses up the references in its arguments, so a new one is taken for each call and
  // point_ keeps its own.
  Value point() {
    machine().struct_registry->incref_instance(point_.index());
    return point_;
  }
  // The result is dereferenced unchecked, so i must be a field of Point, 0 to 2.
  Value field(uint32_t i) { return *machine().struct_registry->get_instance_field(point_.index(), i); }

  // Runs the instructions with the arguments as locals 0, 1, ...
  RunResult run(std::vector<Instruction> bytecode, std::vector<Value> args, std::vector<std::string> names = {},
                std::vector<Value> constants = {}) {
    // Taken before args is moved into the call. Locals and arguments are equal in number, so the
    // bytecode may load locals 0 to n - 1 and has no spare ones.
    const uint64_t n = args.size();
    CodeRef code = make_code({.bytecode = std::move(bytecode),
                              .constants = std::move(constants),
                              .names = std::move(names),
                              .nlocals = n,
                              .nargs = n});
    return call(code, std::move(args));
  }

  PyRef method_;
  PyRef static_;
  uint32_t point_id_ = 0;
  Value point_ = kNil;
};

TEST_F(AccessTest, GetAttrOnAStructReadsFieldsMethodsAndStaticMethods) {
  // The operand of GetAttr is an index into the name table, here 0 for "x", not a field index.
  RunResult x = run({{Op::LoadLocal, 0}, {Op::GetAttr, 0}}, {point()}, {"x"});
  ASSERT_TRUE(x) << x.error().display();
  EXPECT_EQ(*x, small_int(1));

  // A method comes bound to the instance's proxy, naming the instance's slot in this
  // registry (so that a call from the VM prepends the instance itself); a static method unbound.
  RunResult norm = run({{Op::LoadLocal, 0}, {Op::GetAttr, 0}}, {point()}, {"norm"});
  ASSERT_TRUE(norm) << norm.error().display();
  {
    PyRef bound = to_pyobject(*norm);
    const bool is_bound = is_bound_method(bound.get());
    EXPECT_TRUE(is_bound);
    // A failed EXPECT does not stop the test, and reading another kind of object as a bound method
    // would be invalid.
    if (is_bound) {
      const BoundMethodObject* m = as_bound_method(bound.get());
      EXPECT_EQ(m->function.get(), method_.get());
      EXPECT_TRUE(structs::is_velmor_struct(m->instance.get()));
      EXPECT_EQ(m->slot, std::optional<uint32_t>(point_.index()));
      // A slot index means something only together with the registry it belongs to, so the bound
      // method carries that registry's key as well.
      EXPECT_EQ(m->registry_id, machine().struct_registry->key());
      EXPECT_FALSE(m->owner);
    }
  }
  release(*norm);
  RunResult origin = run({{Op::LoadLocal, 0}, {Op::GetAttr, 0}}, {point()}, {"origin"});
  ASSERT_TRUE(origin);
  EXPECT_EQ(to_pyobject(*origin).get(), static_.get());
  release(*origin);

  struct Missing {
    const char* name;
    const char* text;
  };
  // A one-letter slip of a one-letter name scores 0.5, below the hint threshold.
  for (const Missing& m : {Missing{"ration", "'Point' has no attribute 'ration'. Did you mean 'ratio'?"},
                           Missing{"xx", "'Point' has no attribute 'xx'"},
                           Missing{"volume", "'Point' has no attribute 'volume'"}}) {
    RunResult r = run({{Op::LoadLocal, 0}, {Op::GetAttr, 0}}, {point()}, {m.name});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VMErrorKind::RuntimeError);
    EXPECT_EQ(r.error().text(), m.text);
  }
  // Successful and failed reads alike must give back the reference they were passed, which leaves
  // the fixture's one.
  EXPECT_EQ(machine().struct_registry->live_slot(point_.index())->refcount.load(), 1u);
}

TEST_F(AccessTest, AStructProxyHandleIsReadAsItsInstance) {
  // The conversion below runs outside the dispatch loop, and a struct word finds its instance
  // through the registry current on the thread, so the context has to be installed by hand.
  VmContextScope context(machine().run_context());
  PyRef proxy = to_pyobject(point_);
  ASSERT_TRUE(structs::is_velmor_struct(proxy.get()));
  // The argument is a handle to a Python object, not a struct word. GetAttr has to see through the
  // proxy to the instance, whose count is 2.
  RunResult r = run({{Op::LoadLocal, 0}, {Op::GetAttr, 0}}, {handle_from_pyobject(proxy.clone())}, {"count"});
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, small_int(2));
}

TEST_F(AccessTest, SetAttrChecksAndConvertsTypedFields) {
  struct Case {
    const char* field;
    Value value;
    uint32_t index;
    Value stored;
  };
  // A checked field converts what it can: the int 3 is stored in ratio as 3.0, and true in count
  // as 1. The unchecked x keeps true as a bool.
  for (const Case& c : {Case{"ratio", small_int(3), 1, value_from_float(3.0)},
                        Case{"count", kTrue, 2, small_int(1)}, Case{"count", kFalse, 2, small_int(0)},
                        Case{"x", kTrue, 0, kTrue}}) {
    SCOPED_TRACE(c.field);
    RunResult r = run({{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::SetAttr, 0}}, {point()}, {c.field}, {c.value});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(field(c.index), c.stored);
  }
  RunResult wrong =
      run({{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::SetAttr, 0}}, {point()}, {"count"}, {py_value("'many'")});
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), VMErrorKind::TypeError);
  EXPECT_EQ(wrong.error().text(), "field 'count' of 'Point' expects 'int' but got 'str'");
  // A refused store leaves the old value, here the 0 from the loop's last write to count.
  EXPECT_EQ(field(2), small_int(0));

  RunResult method = run({{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::SetAttr, 0}}, {point()}, {"norm"},
                         {small_int(1)});
  ASSERT_FALSE(method);
  // Methods are no fields to assign; the hint never offers the name that was refused.
  EXPECT_EQ(method.error().text(), "'Point' has no attribute 'norm'");
}

TEST_F(AccessTest, SetAttrRefusesHashedAndCapturedInstances) {
  structs::InstanceSlot* slot = machine().struct_registry->live_slot(point_.index());
  const std::vector<Instruction> store = {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::SetAttr, 0}};
  // The flag is set by hand, so the refusal is tested without putting the point in a dict or set.
  slot->hashed = true;
  // The value is a Python list, so the refused store also has a counted reference to dispose of,
  // unlike with a small int.
  RunResult hashed = run(store, {point()}, {"x"}, {py_value("[1]")});
  ASSERT_FALSE(hashed);
  EXPECT_EQ(hashed.error().text(), "cannot mutate 'Point' after it has been hashed (used as dict/set key)");
  // Cleared so that the next refusal can come from the capture rule alone.
  slot->hashed = false;

  machine().hooks.read_only_capture = 1;
  // Serials up to the watermark count as captured. With the watermark at the point's own serial it
  // is read-only; one lower, further down, makes the same instance count as new.
  machine().capture_watermark = slot->serial;
  RunResult captured = run(store, {point()}, {"x"}, {small_int(5)});
  ASSERT_FALSE(captured);
  EXPECT_EQ(captured.error().text(),
            "cannot mutate 'Point' inside a parallel ND callback: the captured scope is read-only");
  // An instance made after the callback began stays writable.
  machine().capture_watermark = slot->serial - 1;
  RunResult fresh = run(store, {point()}, {"x"}, {small_int(5)});
  // Reset before the assertion, which returns on failure, so that teardown does not run with the
  // capture still marked read-only.
  machine().hooks.read_only_capture = 0;
  ASSERT_TRUE(fresh) << fresh.error().display();
  EXPECT_EQ(field(0), small_int(5));
}

TEST_F(AccessTest, NameIndexBeyondTheTableFailsBeforePopping) {
  for (Op op : {Op::GetAttr, Op::SetAttr}) {
    // Two words are pushed so that SetAttr has both its operands and the bad index is the sole
    // thing wrong: the table has one name, and 3 lies beyond it.
    RunResult r = run({{Op::LoadConst, 0}, {Op::LoadConst, 0}, {op, 3}}, {}, {"x"}, {small_int(1)});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VMErrorKind::RuntimeError);
    EXPECT_EQ(r.error().text(), "invalid name index 3 (names len=1)");
  }
}

TEST_F(AccessTest, TypeObjectsTheVmDeclaredAnswerFromItsTables) {
  VM& vm = machine();
  auto defined = vm.enum_registry.define_enum("Color", std::vector<std::string>{"Red", "Green"}, vm.interned_names);
  ASSERT_TRUE(defined);
  // Plain instances of empty classes serve as type objects, because the VM recognises a type by
  // the object's address in its maps, not by its Python class.
  Value color = py_value("type('ColorType', (), {})()");
  Value point_type = py_value("type('PointType', (), {})()");
  PyObject* color_object = object_table().borrow(color.index());
  PyObject* point_object = object_table().borrow(point_type.index());
  // borrow adds no reference, and the maps own their keys, so one is taken for each here. Teardown
  // gives them back.
  Py_INCREF(color_object);
  Py_INCREF(point_object);
  vm.enum_type_ids[color_object] = *defined;
  vm.struct_type_ids[point_object] = point_id_;

  // The code's constants own their references, so the test passes a clone and keeps its own word
  // for the next run.
  RunResult green = run({{Op::LoadConst, 0}, {Op::GetAttr, 0}}, {}, {"Green"}, {clone_value(color)});
  ASSERT_TRUE(green) << green.error().display();
  // A variant is read as the enum word whose symbol is the full name, "Color.Green"; no Python
  // attribute is looked up, and the object has none of that name.
  EXPECT_EQ(*green, make_value(Tag::EnumVariant, *vm.interned_names.find("Color.Green")));
  RunResult blue = run({{Op::LoadConst, 0}, {Op::GetAttr, 0}}, {}, {"Blue"}, {clone_value(color)});
  ASSERT_FALSE(blue);
  EXPECT_EQ(blue.error().text(), "enum 'Color' has no variant 'Blue'");

  RunResult origin = run({{Op::LoadConst, 0}, {Op::GetAttr, 0}}, {}, {"origin"}, {clone_value(point_type)});
  ASSERT_TRUE(origin) << origin.error().display();
  EXPECT_EQ(to_pyobject(*origin).get(), static_.get());
  release(*origin);
  // Instance methods and fields are no attributes of the type object.
  RunResult x = run({{Op::LoadConst, 0}, {Op::GetAttr, 0}}, {}, {"orign"}, {clone_value(point_type)});
  ASSERT_FALSE(x);
  EXPECT_EQ(x.error().kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(x.error().text(), "'Point' has no attribute 'orign'. Did you mean 'origin'?");
  release(color);
  release(point_type);
}

TEST_F(AccessTest, PythonAttributesAndTheirErrors) {
  RunResult stop = run({{Op::LoadConst, 0}, {Op::GetAttr, 0}}, {}, {"stop"}, {py_value("range(2, 9)")});
  ASSERT_TRUE(stop);
  // A Python int that fits comes back as a small int word rather than a handle, so there is
  // nothing to release.
  EXPECT_EQ(*stop, small_int(9));
  // The same code object twice: the second read uses the cached name.
  CodeRef code = make_code({.bytecode = {{Op::LoadConst, 0}, {Op::GetAttr, 0}}, .constants = {py_value("[3]")},
                            .names = {"appendd"}});
  // Both rounds must give the same error and the same hint, so caching the name may not change how
  // a failure is reported.
  for (int i = 0; i < 2; ++i) {
    RunResult r = call(code);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VMErrorKind::AttributeError);
    EXPECT_EQ(r.error().text(), "'list' object has no attribute 'appendd'. Did you mean 'append'?");
  }
  Value object = py_value("type('Box', (), {})()");
  // SetAttr takes the value from the top and the object below it and leaves nothing behind, so the
  // attribute read that follows supplies the result.
  RunResult set = run({{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::SetAttr, 0}, {Op::LoadLocal, 0},
                       {Op::GetAttr, 0}},
                      {clone_value(object)}, {"size"}, {small_int(4)});
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(*set, small_int(4));
  // An int's real attribute can be read but not assigned, and Python's refusal must arrive as an
  // AttributeError.
  RunResult frozen = run({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::SetAttr, 0}}, {}, {"real"},
                         {py_value("3"), small_int(1)});
  ASSERT_FALSE(frozen);
  EXPECT_EQ(frozen.error().kind(), VMErrorKind::AttributeError);
  release(object);
}

TEST_F(AccessTest, ItemsOfContainersAndSlices) {
  struct Case {
    const char* container;
    Value key;
    const char* expected;  // repr, or null for an error of `kind`
    VMErrorKind kind;
  };
  const Case cases[] = {
      {"[10, 20, 30]", small_int(-1), "30", {}},
      {"[10, 20, 30]", small_int(3), nullptr, VMErrorKind::IndexError},
      {"(1, 'b')", small_int(1), "'b'", {}},
      {"{'a': [1]}", py_value("'a'"), "[1]", {}},
      {"{'a': 1}", py_value("'z'"), nullptr, VMErrorKind::KeyError},
      {"{1: 'one'}", small_int(1), "'one'", {}},
      {"'word'", small_int(2), "'r'", {}},
      {"[1]", py_value("'x'"), nullptr, VMErrorKind::TypeError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    // The container lies below the key. The call takes over both words, so a case's key is used
    // once.
    RunResult r = run({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::GetItem, 0}}, {}, {},
                      {py_value(c.container), c.key});
    // These cases check the kind of the error and leave its text alone, since that is Python's own
    // wording.
    if (!c.expected) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind);
      continue;
    }
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(repr_of(*r), c.expected);
    release(*r);
  }
  // Operand 1 selects a slice: start, stop and step lie above the container, and nil stands for
  // one left out. Start 1 with nil for the other two turns [1, 2, 3] into [2, 3].
  RunResult tail = run({{Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::LoadConst, 2}, {Op::LoadConst, 2},
                        {Op::GetItem, 1}},
                       {}, {}, {py_value("[1, 2, 3]"), small_int(1), kNil});
  ASSERT_TRUE(tail);
  EXPECT_EQ(repr_of(*tail), "[2, 3]");
  release(*tail);

  Value list = py_value("[1, 2]");
  Value dict = py_value("{}");
  // SetItem expects container, key and value, with the value on top. The first store writes 7 at
  // index -2, turning [1, 2] into [7, 2]; the second puts that same list into the dict under 'k'.
  // The code gets clones, so both changes show through the test's own words.
  RunResult stored = run({{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::LoadConst, 1}, {Op::SetItem, 0},
                          {Op::LoadLocal, 1}, {Op::LoadConst, 2}, {Op::LoadLocal, 0}, {Op::SetItem, 0}},
                         {clone_value(list), clone_value(dict)}, {}, {small_int(-2), small_int(7), py_value("'k'")});
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(repr_of(dict), "{'k': [7, 2]}");
  // The constant 5 serves as both index and value; the list has two items, so the index fails.
  RunResult out_of_range = run({{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::LoadConst, 0}, {Op::SetItem, 0}},
                               {clone_value(list)}, {}, {small_int(5)});
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().kind(), VMErrorKind::IndexError);
  release(list);
  release(dict);
}

TEST_F(AccessTest, MembershipAsksOperatorMethodsThenPython) {
  // The item lies below the container. op_not_in belongs to the container, so it gets the point as
  // local 0 and the item as local 1, which its body returns. The result is not turned into a bool.
  const std::vector<Instruction> not_in = {{Op::LoadConst, 0}, {Op::LoadLocal, 0}, {Op::NotIn, 0}};
  // op_not_in returns its other operand, as it is.
  RunResult method = run(not_in, {point()}, {}, {py_value("'anything'")});
  ASSERT_TRUE(method) << method.error().display();
  EXPECT_EQ(repr_of(*method), "'anything'");
  release(*method);
  // No op_in: Python asks the struct's proxy, which is no container.
  RunResult python = run({{Op::LoadConst, 0}, {Op::LoadLocal, 0}, {Op::In, 0}}, {point()}, {}, {small_int(1)});
  ASSERT_FALSE(python);
  EXPECT_EQ(python.error().kind(), VMErrorKind::TypeError);

  struct Case {
    const char* container;
    Value item;
    Op op;
    Value expected;
  };
  const Case cases[] = {
      {"[1, 2]", small_int(2), Op::In, kTrue},   {"[1, 2]", small_int(3), Op::NotIn, kTrue},
      {"{'a': 1}", py_value("'a'"), Op::In, kTrue}, {"{1, 2}", small_int(5), Op::In, kFalse},
      {"'team'", py_value("'ea'"), Op::In, kTrue},  {"frozenset([3])", small_int(3), Op::NotIn, kFalse},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.container);
    // Constant 0 is the container and 1 the item, so they are loaded in reverse to put the
    // container on top.
    RunResult r = run({{Op::LoadConst, 1}, {Op::LoadConst, 0}, {c.op, 0}}, {}, {}, {py_value(c.container), c.item});
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(*r, c.expected);
  }
  // Looking a key up in a dict hashes it first, and a list cannot be hashed. The error must come
  // through rather than count as "not in".
  RunResult unhashable = run({{Op::LoadConst, 1}, {Op::LoadConst, 0}, {Op::In, 0}}, {}, {},
                             {py_value("{1: 2}"), py_value("[1]")});
  ASSERT_FALSE(unhashable);
  EXPECT_EQ(unhashable.error().kind(), VMErrorKind::TypeError);
}

TEST_F(AccessTest, IdentityOfWordsHandlesAndCells) {
  Value list = py_value("[]");
  const std::vector<Instruction> is = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::Is, 0}};
  const std::vector<Instruction> is_not = {{Op::LoadLocal, 0}, {Op::LoadLocal, 1}, {Op::IsNot, 0}};
  RunResult same = run(is, {clone_value(list), clone_value(list)});
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, kTrue);
  // Two handles of one object.
  RunResult two_handles = run(is, {clone_value(list), handle_from_pyobject(to_pyobject(list))});
  ASSERT_TRUE(two_handles);
  EXPECT_EQ(*two_handles, kTrue);
  // 2**80 is far outside the small range, so these are two separate big ints: equal in value, not
  // identical.
  RunResult bigs = run(is, {py_value("2**80"), py_value("2**80")});
  ASSERT_TRUE(bigs);
  EXPECT_EQ(*bigs, kFalse);
  // nil has no storage behind it, so two nil words are the same value and IsNot gives false.
  RunResult nils = run(is_not, {kNil, kNil});
  ASSERT_TRUE(nils);
  EXPECT_EQ(*nils, kFalse);
  release(list);
}

TEST_F(AccessTest, TypeOfNamesEveryKindOfValue) {
  VM& vm = machine();
  auto defined = vm.enum_registry.define_enum("Mode", std::vector<std::string>{"On"}, vm.interned_names);
  ASSERT_TRUE(defined);
  // Interned straight into the name table without declaring an enum. TypeOf then has just the name
  // to go by: the part before the dot, "Shape", or "symbol" when there is no dot.
  const uint32_t stray = vm.interned_names.intern("Shape.Circle");
  const uint32_t bare = vm.interned_names.intern("loose");
  struct Case {
    Value value;
    const char* name;
  };
  // The names are the VM's, not Python's: None gives "nil", a str "string", a frozenset "set", and
  // a complex number falls back to "object". A number or nil has the same name whether it arrives
  // as a plain word or from Python. An instance of a Python class gives the name of its class.
  const Case cases[] = {
      {small_int(1), "int"},
      {py_value("2**80"), "int"},
      {kTrue, "bool"},
      {value_from_float(1.5), "float"},
      {py_value("float('nan')"), "float"},
      {kNil, "nil"},
      {py_value("'s'"), "string"},
      {py_value("None"), "nil"},
      {py_value("[1]"), "list"},
      {py_value("(1,)"), "tuple"},
      {py_value("{}"), "dict"},
      {py_value("frozenset()"), "set"},
      {py_value("1j"), "object"},
      {py_value("len"), "function"},
      {py_value("type('Holder', (), {})()"), "Holder"},
      {point(), "Point"},
      {make_value(Tag::EnumVariant, *vm.interned_names.find("Mode.On")), "Mode"},
      {make_value(Tag::EnumVariant, stray), "Shape"},
      {make_value(Tag::EnumVariant, bare), "symbol"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = run({{Op::LoadLocal, 0}, {Op::TypeOf, 0}}, {c.value});
    ASSERT_TRUE(r) << r.error().display();
    // The result is itself a string value, so its repr carries quotes.
    EXPECT_EQ(repr_of(*r), std::string("'") + c.name + "'");
    release(*r);
  }
  // With nothing on the stack TypeOf does not fail; it answers as if it had popped nil.
  RunResult empty = run({{Op::TypeOf, 0}}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(repr_of(*empty), "'nil'");
  release(*empty);
}

TEST_F(AccessTest, ToBoolPushesTheTruthAndAPythonErrorFails) {
  struct Case {
    Value value;
    Value expected;
  };
  // A container goes by its length, not its items, so [0] is true. A struct instance is true even
  // though it defines no truth method.
  for (const Case& c : {Case{small_int(0), kFalse}, Case{py_value("[0]"), kTrue}, Case{py_value("''"), kFalse},
                        Case{value_from_float(0.0), kFalse}, Case{point(), kTrue}}) {
    RunResult r = run({{Op::LoadLocal, 0}, {Op::ToBool, 0}}, {c.value});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.expected);
  }
  // An empty stack counts as nil here too, hence false.
  RunResult empty = run({{Op::ToBool, 0}}, {});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, kFalse);
  // The exception raised inside __bool__ ends the run, and its Python type decides the error kind.
  RunResult failing =
      run({{Op::LoadConst, 0}, {Op::ToBool, 0}}, {}, {}, {py_value("type('B', (), {'__bool__': lambda s: 1 / 0})()")});
  ASSERT_FALSE(failing);
  EXPECT_EQ(failing.error().kind(), VMErrorKind::ZeroDivisionError);
}

}  // namespace
}  // namespace velmor::vm
