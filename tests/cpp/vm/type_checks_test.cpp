// The run-time type checks through their instructions: what each accepts, how CheckType
// converts, and the exact message of every refusal. Struct and enum types come from the
// VM's own registries, made by hand.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/vm/instructions/type_checks.h"
#include "vm_fixture.h"

namespace velmor::vm {
namespace {

using testing::make_code;
using Op = OpCode;

// Leaves the caller's reference to `v` alone, so the word still has to be released or handed on
// afterwards. The UTF-8 pointer belongs to the Python string in `r`; it is copied into the
// returned string before `r` is dropped.
std::string repr_of(Value v) {
  PyRef o = to_pyobject(v);
  PyRef r = PyRef::steal(PyObject_Repr(o.get()));
  return r ? PyUnicode_AsUTF8(r.get()) : "<repr failed>";
}

// What a check should do: leave this repr on the stack, or fail with this text.
struct Passes {
  const char* repr;
};
struct Fails {
  const char* text;
};
using Outcome = std::variant<Passes, Fails>;

class TypeCheckTest : public testing::VmTest {
 protected:
  void SetUp() override {
    VmTest::SetUp();
    VM& vm = machine();
    structs::StructRegistry& registry = *vm.struct_registry;
    // Kind 1 on ratio and kind 0 on count are the kinds that turn 3 into 3.0 and True into 1.
    // StructFieldChecksConvertBuiltinKinds passes its values by position and relies on this field
    // order.
    point_id_ = registry.add_type(structs::StructType{
        .name = "Point",
        .fields = {{.name = "ratio", .check = TypeAnnotation::builtin(1)}, {.name = "count", .check = TypeAnnotation::builtin(0)}}});
    // Registered so that the name Base resolves to a type. A name without a type, such as Nothing,
    // accepts every value, and a pass against it would show nothing about bases.
    registry.add_type(structs::StructType{.name = "Base"});
    const uint32_t derived = registry.add_type(
        structs::StructType{.name = "Derived", .traits = {"Shape"}, .bases = {"Base"}});
    // Only the dotted name is registered; the nominal test checks an instance of it against the
    // bare name Option and expects it to pass.
    const uint32_t some = registry.add_type(structs::StructType{.name = "Option.Some", .fields = {{.name = "value"}}});
    box_id_ = registry.add_type(structs::StructType{.name = "Box", .fields = {{.name = "item"}}});
    // The int kind is attached to Box after registration rather than in the field's declaration.
    // Allocating box_str with a string still succeeds below, which leaves the refusal to
    // CheckGeneric.
    registry.set_variant_checks(box_id_, {TypeAnnotation::builtin(0)});
    instances_ = {
        {"point", registry.alloc_instance(point_id_, {value_from_float(1.0), small_int(1)})},
        {"derived", registry.alloc_instance(derived, {})},
        {"some", registry.alloc_instance(some, {small_int(1)})},
        {"box_int", registry.alloc_instance(box_id_, {small_int(3)})},
        {"box_str", registry.alloc_instance(box_id_, {py_value("'three'")})},
    };
    // Defining the enum through the VM's own name table interns "Color.Red", which the nominal
    // test looks up to build its variant word.
    ASSERT_TRUE(vm.enum_registry.define_enum("Color", std::vector<std::string>{"Red"}, vm.interned_names));
  }
  void TearDown() override {
    // The fixture's references go back while the machine and its struct registry are still in
    // place, hence before the base teardown.
    for (auto& [name, v] : instances_) release(v);
    instances_.clear();
    VmTest::TearDown();
  }

  // An owned reference to one of the fixture's instances.
  Value instance(std::string_view name) {
    for (auto& [n, v] : instances_)
      if (n == name) {
        // The run that receives this word consumes one reference, so the count goes up first and
        // the fixture's own reference is left for TearDown.
        machine().struct_registry->incref_instance(v.index());
        return v;
      }
    // A misspelt name marks the test as failed without stopping it, and the case then runs on nil.
    ADD_FAILURE() << "no instance " << name;
    return kNil;
  }

  // The check instruction on the value (an owned word, passed as local 0).
  RunResult check(Instruction ins, Value value, CodeObject tables = {}) {
    // Bytecode, local count and argument count of the passed tables are overwritten; only their
    // annotation tables and names matter. The value left on the stack by the check becomes the
    // result of the run.
    tables.bytecode = {{Op::LoadLocal, 0}, ins};
    tables.nlocals = 1;
    tables.nargs = 1;
    // The operand of CheckNominal indexes this list, so its order is fixed by the tests: 0 is
    // Point, 5 is Color. The with_ helpers leave names empty and get the same list.
    if (tables.names.empty()) tables.names = {"Point", "Nothing", "Base", "Shape", "Option", "Color"};
    std::vector<Value> args{value};
    return call(make_arc<CodeObject>(std::move(tables)), args);
  }

  // Takes over a successful result and releases it. A failed ASSERT leaves only this helper, so a
  // loop that calls it goes on with its next case.
  void expect(RunResult r, const Outcome& outcome) {
    if (const Fails* f = std::get_if<Fails>(&outcome)) {
      ASSERT_FALSE(r) << repr_of(*r);
      EXPECT_EQ(r.error().text(), f->text);
      return;
    }
    ASSERT_TRUE(r) << r.error().display();
    // Struct words pass unnamed (null): their proxies have no text form to compare.
    if (const char* repr = std::get<Passes>(outcome).repr) {
      // A run puts the thread's previous tables back when it ends, so the VM's context is
      // installed again for the conversion: an enum word carries just an id into the VM's interned
      // names.
      VmContextScope context(machine().run_context());
      EXPECT_EQ(repr_of(*r), repr);
    }
    release(*r);
  }

  // A union entry stores just the member annotations, where the composite and generic tables keep
  // the whole annotation. Each helper fills entry 0, the index the tests pass as operand.
  static CodeObject with_union(const char* text) {
    CodeObject c;
    c.union_members.push_back(parse_type_annotation(text).args);
    return c;
  }
  static CodeObject with_composite(const char* text) {
    CodeObject c;
    c.composite_annotations.push_back(parse_type_annotation(text));
    return c;
  }
  static CodeObject with_generic(const char* text) {
    CodeObject c;
    c.generic_annotations.push_back(parse_type_annotation(text));
    return c;
  }

  uint32_t point_id_ = 0;
  uint32_t box_id_ = 0;
  std::vector<std::pair<std::string, Value>> instances_;
};

TEST_F(TypeCheckTest, CheckTypeConvertsAndNamesTheValueCoarsely) {
  struct Case {
    // The operand of CheckType; by the outcomes below 0 is int, 1 float, 2 str, 3 bool, 4 None and
    // 5 list.
    uint32_t kind;
    Value value;
    Outcome outcome;
  };
  // Kinds 0 and 1 replace the value: True becomes 1, and 3 becomes 3.0. 2**60 + 1 needs 61 bits,
  // more than a double's 53, so it rounds to 2**60; 2**2000 is beyond a double's range and is
  // refused.
  const Case cases[] = {
      {0, kTrue, Passes{"1"}},
      {0, py_value("2**80"), Passes{"1208925819614629174706176"}},
      {1, small_int(3), Passes{"3.0"}},
      {1, kFalse, Passes{"0.0"}},
      {1, py_value("2**60 + 1"), Passes{"1.152921504606847e+18"}},
      {1, py_value("2**2000"), Fails{"int too large to convert to float"}},
      {8, py_value("'s'"), Passes{"'s'"}},
      {7, py_value("'s'"), Passes{"'s'"}},
      {2, small_int(5), Fails{"typed parameter expects 'str' but got 'int'"}},
      {2, value_from_float(1.5), Fails{"typed parameter expects 'str' but got 'float'"}},
      {3, small_int(1), Fails{"typed parameter expects 'bool' but got 'int'"}},
      {4, kNil, Passes{"None"}},
      {4, py_value("'x'"), Fails{"typed parameter expects 'None' but got 'str'"}},
      {0, kNil, Fails{"typed parameter expects 'int' but got 'None'"}},
      {5, py_value("[1]"), Passes{"[1]"}},
      {5, py_value("(1,)"), Fails{"typed parameter expects 'list' but got 'value'"}},
      {6, py_value("{}"), Passes{"{}"}},
  };
  for (const Case& c : cases) {
    // The label is made before the check, which takes over the value's reference.
    SCOPED_TRACE(repr_of(c.value) + " as kind " + std::to_string(c.kind));
    expect(check({Op::CheckType, c.kind}, c.value), c.outcome);
  }
  // The struct's own name does not reach this message: a Point is reported as 'value', like the
  // tuple in the table.
  expect(check({Op::CheckType, 2}, instance("point")), Fails{"typed parameter expects 'str' but got 'value'"});
}

TEST_F(TypeCheckTest, CheckNominalMatchesStructsBasesTraitsUnionsAndEnums) {
  // The word is just a tag and the interned id, so two cases can share it.
  const Value red = make_value(Tag::EnumVariant, *machine().interned_names.find("Color.Red"));
  struct Case {
    const char* instance;  // or null for `value`
    Value value;
    uint32_t name;  // Point, Nothing, Base, Shape, Option, Color
    Outcome outcome;
  };
  // Refusals name the value more closely than CheckType does: the struct's type, the enum variant,
  // or 'list' for a Python list.
  const Case cases[] = {
      {nullptr, small_int(4), 0, Fails{"typed parameter expects 'Point' but got 'int'"}},
      {nullptr, small_int(4), 1, Passes{"4"}},  // no such type: anything goes
      {"derived", kNil, 2, Passes{nullptr}},
      {"derived", kNil, 3, Passes{nullptr}},
      {"derived", kNil, 0, Fails{"typed parameter expects 'Point' but got 'Derived'"}},
      {"some", kNil, 4, Passes{nullptr}},
      {nullptr, red, 5, Passes{"Color.Red"}},
      {nullptr, red, 0, Fails{"typed parameter expects 'Point' but got 'Color.Red'"}},
      {nullptr, py_value("[1]"), 5, Fails{"typed parameter expects 'Color' but got 'list'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.name) + (c.instance ? c.instance : ""));
    // Each check consumes a reference, so one is taken per case; "derived" alone serves three of
    // them.
    expect(check({Op::CheckNominal, c.name}, c.instance ? instance(c.instance) : c.value), c.outcome);
  }
  // Index 9 lies past the six default names. That is a fault of the code and not of the value, so
  // the kind is RuntimeError instead of TypeError.
  RunResult beyond = check({Op::CheckNominal, 9}, small_int(1));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(beyond.error().text(), "invalid name index 9 (names len=6)");
}

TEST_F(TypeCheckTest, CheckUnionTriesEveryMember) {
  struct Case {
    const char* annotation;
    Value value;
    Outcome outcome;
  };
  // An accepted value stays as it was, unlike under CheckType: False passes int as False, and 3
  // passes float as 3. A tuple member also looks at its elements, so ('a',) matches neither side
  // of Point | tuple[int].
  const Case cases[] = {
      {"int | str", kFalse, Passes{"False"}},
      {"int | str", py_value("'s'"), Passes{"'s'"}},
      {"int | str", value_from_float(1.5), Fails{"typed parameter expects 'int | str' but got 'float'"}},
      {"float | None", small_int(3), Passes{"3"}},
      {"None | list", kNil, Passes{"None"}},
      {"Point | tuple[int]", py_value("(1,)"), Passes{"(1,)"}},
      {"Point | tuple[int]", py_value("('a',)"), Fails{"typed parameter expects 'Point | tuple[int]' but got 'tuple'"}},
      {"Mystery | int", value_from_float(2.5), Passes{"2.5"}},  // an unknown name accepts
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.annotation);
    expect(check({Op::CheckUnion, 0}, c.value, with_union(c.annotation)), c.outcome);
  }
}

TEST_F(TypeCheckTest, CheckCompositeLooksAtElementsKeysValuesAndLengths) {
  struct Case {
    const char* annotation;
    const char* value;
    Outcome outcome;
  };
  // The container type, a tuple's length and the contents each have their own message. For [[1],
  // [2, 'x']] the inner list fails, but the message names the outer list[list[int]]. Elements are
  // not converted: True passes as int and 1 as float, and both keep their form.
  const Case cases[] = {
      {"tuple[int, str]", "(1, 'a')", Passes{"(1, 'a')"}},
      {"tuple[int, str]", "(1, 'a', 2)", Fails{"typed parameter expects 'tuple[int, str]' but got a tuple of length 3"}},
      {"tuple[int, str]", "(1, 2)", Fails{"typed parameter expects 'tuple[int, str]' but an element has the wrong type"}},
      {"list[int]", "[1, True]", Passes{"[1, True]"}},
      {"list[int]", "[1, 'x']", Fails{"typed parameter expects 'list[int]' but an element has the wrong type"}},
      {"list[float]", "[1, 2.5]", Passes{"[1, 2.5]"}},
      {"list[int]", "'s'", Fails{"typed parameter expects 'list[int]' but got 'str'"}},
      {"list[list[int]]", "[[1], [2, 'x']]",
       Fails{"typed parameter expects 'list[list[int]]' but an element has the wrong type"}},
      {"dict[str, int]", "{'a': 1}", Passes{"{'a': 1}"}},
      {"dict[str, int]", "{1: 1}", Fails{"typed parameter expects 'dict[str, int]' but a key has the wrong type"}},
      {"dict[str, int]", "{'a': 'b'}", Fails{"typed parameter expects 'dict[str, int]' but a value has the wrong type"}},
      {"set[int]", "{1, 2}", Passes{"{1, 2}"}},
      {"set[int]", "{'a'}", Fails{"typed parameter expects 'set[int]' but an element has the wrong type"}},
      {"set[int]", "[1]", Fails{"typed parameter expects 'set[int]' but got 'list'"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.annotation) + " " + c.value);
    expect(check({Op::CheckComposite, 0}, py_value(c.value), with_composite(c.annotation)), c.outcome);
  }
}

// The int kind that SetUp attached to Box decides here: the payload 3 passes and 'three' is
// refused. A value that is no struct fails earlier, with its type named.
TEST_F(TypeCheckTest, CheckGenericChecksPayloadFieldsOfItsType) {
  expect(check({Op::CheckGeneric, 0}, instance("box_int"), with_generic("Box[int]")), Passes{nullptr});
  expect(check({Op::CheckGeneric, 0}, instance("box_str"), with_generic("Box[int]")),
         Fails{"typed parameter expects 'Box[int]' but a payload field has the wrong type"});
  expect(check({Op::CheckGeneric, 0}, small_int(3), with_generic("Box[int]")),
         Fails{"typed parameter expects 'Box[int]' but got 'int'"});
  // No type named Maybe is registered, so the check accepts even a plain int.
  expect(check({Op::CheckGeneric, 0}, small_int(3), with_generic("Maybe[int]")), Passes{"3"});
}

TEST_F(TypeCheckTest, CheckCallableCountsParametersAndDefaults) {
  // Two parameters, the second with a default; and one with a vararg after one parameter.
  CodeObject two;
  // Two parameters less one default make one required, so arities 1 and 2 fit and 3 is too many.
  two.nargs = 2;
  two.defaults.push_back(CodeObject::Constant::adopt(small_int(5)));
  CodeObject variadic;
  variadic.nargs = 2;
  // The vararg slot is counted in nargs: of the two, one is required, and there is no upper limit.
  // Arity 7 passes and 0 is refused.
  variadic.vararg_idx = 1;
  // This word is an index into the machine's function table, while `vm_function` and `len` are
  // handles to Python objects; those two are released at the end of the test.
  const Value function = function_value(machine().functions.add({make_arc<CodeObject>(std::move(two)), {}, {}}));
  const Value vm_function = handle_from_pyobject(new_vm_function(make_arc<CodeObject>(std::move(variadic)), nullptr, PyRef()));
  const Value len = py_value("len");
  struct Case {
    Value value;
    uint32_t arity;
    Outcome outcome;
  };
  // The message gives the number of required parameters even when the arity is too high: 3 against
  // `two` still reads "requires 1".
  const Case cases[] = {
      {function, 1, Passes{"<VMFunction>"}},
      {function, 2, Passes{"<VMFunction>"}},
      {function, 3, Fails{"typed parameter expects a callable taking 3 argument(s) but the function requires 1"}},
      {vm_function, 7, Passes{""}},
      {vm_function, 0, Fails{"typed parameter expects a callable taking 0 argument(s) but the function requires 1"}},
      {len, 1, Passes{"<built-in function len>"}},
      {small_int(5), 1, Fails{"typed parameter expects a callable taking 1 argument(s) but got a non-callable value"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arity);
    // The check consumes its operand, and the table uses the same function in several cases, so
    // each run gets a clone.
    RunResult r = check({Op::CheckCallable, c.arity}, clone_value(c.value));
    if (const Fails* f = std::get_if<Fails>(&c.outcome)) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), f->text);
    } else {
      ASSERT_TRUE(r) << r.error().display();
      release(*r);
    }
  }
  release(vm_function);
  release(len);
  // Index 99 is past the function table, which is reported as a RuntimeError before any arity is
  // compared.
  RunResult beyond = check({Op::CheckCallable, 1}, function_value(99));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), VMErrorKind::RuntimeError);
  EXPECT_EQ(beyond.error().text(), "invalid function index");
}

TEST_F(TypeCheckTest, StructFieldChecksConvertBuiltinKinds) {
  // The field check is called directly here, with no run around it to install the VM's tables on
  // the thread.
  VmContextScope context(machine().run_context());
  std::vector<Value> values{small_int(3), kTrue};
  // Conversion happens in place: the vector holds 3.0 and 1 afterwards, in field order.
  ASSERT_TRUE(check_struct_fields(machine(), point_id_, values));
  EXPECT_EQ(values[0], value_from_float(3.0));
  EXPECT_EQ(values[1], small_int(1));
  // The first value fits ratio, so the refusal comes from count: an int can become a float, but
  // 2.5 is not cut down to an int.
  std::vector<Value> wrong{value_from_float(1.0), value_from_float(2.5)};
  auto refused = check_struct_fields(machine(), point_id_, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VMErrorKind::TypeError);
  EXPECT_EQ(refused.error().text(), "field 'count' of 'Point' expects 'int' but got 'float'");
}

}  // namespace
}  // namespace velmor::vm
