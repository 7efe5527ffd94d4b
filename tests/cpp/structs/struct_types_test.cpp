// Struct types: C3 orders, shape signatures, registration and redefinition, lookups, and the
// references that field defaults hold.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/structs/struct_mro.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "values/values_fixture.h"

namespace velmor::structs {
namespace {

using vm::Value;

// Checks a struct registry from the outside: types built by hand are defined, redefined and looked
// up, and the answers are compared with exact names, ids and error texts. type_of supplies the
// plain types, and a test then sets defaults, checks or methods on the result before handing it
// over. The fixture tests share registry_, so the order of definitions inside a test decides which
// ids come back. Reference lifetimes are made visible by marked Python objects that write to a
// shared log when they die, and by live counts taken before and after a registry exists.
StructType type_of(std::string name, std::vector<std::string> field_names, std::vector<std::string> mro = {}) {
  StructType t;
  t.name = std::move(name);
  for (std::string& f : field_names) t.fields.push_back(StructField{std::move(f)});
  t.mro = std::move(mro);
  return t;
}

// The separator goes in front of a name once out holds something, so {"P", "A"} gives "P A" with
// no trailing space and an empty list gives "".
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
}

class StructTypesTest : public testing::VmContextTest {
 protected:
  // Takes the type by value and moves it on, so a caller that still needs a method or default
  // keeps its own reference to it first.
  uint32_t define(StructType t) { return registry_->define_struct_type(std::move(t)); }

  // A Python object that appends its mark to log_ when its last reference goes.
  Value marked(const char* mark) {
    // The log and the Mark type are built on the first call and reused afterwards, so all marks of
    // one test write to one list.
    if (!mark_type_) {
      log_ = eval("[]");
      // The outer lambda binds the list as log, which lets __del__ append to the same object that
      // log_ refers to. A Mark created with 'x' therefore leaves 'x' in the list when it is
      // finalised.
      vm::PyRef make = eval(
          "lambda log: type('Mark', (), {'__init__': lambda self, n: setattr(self, 'n', n),"
          " '__del__': lambda self: log.append(self.n)})");
      // PyObject_CallOneArg returns a new reference, so steal takes it over without another
      // increment; log_ must already be filled because it is the argument.
      mark_type_ = vm::PyRef::steal(PyObject_CallOneArg(make.get(), log_.get()));
    }
    // The "s" format passes the mark as a single Python string to __init__. The object's only
    // reference goes into the returned handle, so whoever holds that value decides when the mark
    // is logged.
    return vm::handle_from_pyobject(vm::PyRef::steal(PyObject_CallFunction(mark_type_.get(), "s", mark)));
  }
  // Gives the list's Python repr, such as "['a', 'b']", so one comparison covers both the marks
  // and their order. log_ is filled by marked, which has to run first.
  std::string log() const {
    // text owns the characters that PyUnicode_AsUTF8 points to, and the returned std::string
    // copies them before text is destroyed.
    vm::PyRef text = vm::PyRef::steal(PyObject_Repr(log_.get()));
    return PyUnicode_AsUTF8(text.get());
  }

  vm::PyRef log_;
  vm::PyRef mark_type_;
};

TEST_F(StructTypesTest, C3Linearisation) {
  // Folds success and failure into one string so that a single table can hold both. P itself is
  // never defined in this test, so each case sees the same registry.
  auto mro_of = [&](std::string name, std::vector<std::string> bases) -> std::string {
    auto r = compute_c3_mro(name, bases, *registry_);
    return r ? joined(*r) : r.error();
  };
  define(type_of("Base", {}));
  // Base has to be registered before this line: an unknown base gives an error instead of an
  // order, and the dereference relies on success.
  define(type_of("A", {}, *compute_c3_mro("A", std::vector<std::string>{"Base"}, *registry_)));
  define(type_of("B", {}, *compute_c3_mro("B", std::vector<std::string>{"Base"}, *registry_)));

  const std::string inconsistent = "Cannot create a consistent MRO for 'P': C3 linearization failed";
  struct Case {
    std::vector<std::string> bases;
    std::string expected;
  };
  // In {"Base", "A"} the base list wants Base before A while A's own order is A, Base, so no
  // candidate is left to take. {"A", "A"} fails because A heads the base list and also stands in
  // its tail. With RecursionError and A the exception chain is used up first, as none of its names
  // occurs in another list's tail, and then A and Base follow.
  const Case cases[] = {
      {{}, "P"},
      {{"A"}, "P A Base"},
      {{"A", "B"}, "P A B Base"},
      {{"B", "A"}, "P B A Base"},
      {{"Base", "A"}, inconsistent},
      {{"A", "A"}, inconsistent},
      {{"ValueError"}, "P ValueError Exception"},
      {{"KeyError"}, "P KeyError LookupError Exception"},
      {{"RecursionError", "A"}, "P RecursionError RuntimeError Exception A Base"},
      {{"Nope"}, "Unknown base struct 'Nope'"},
      {{"A", "Nope"}, "Unknown base struct 'Nope'"},
  };
  for (const Case& c : cases) EXPECT_EQ(mro_of("P", c.bases), c.expected) << joined(c.bases);

  // A struct named like a builtin exception class is a struct base like any other.
  define(type_of("ValueError", {}));
  // The definition has to come after the table, whose ValueError row expects the builtin chain.
  // Now the registered type wins, and since its own order was left empty, Exception no longer
  // appears.
  EXPECT_EQ(mro_of("P", {"ValueError"}), "P ValueError");
}

// The reference digests were computed by building the byte stream independently in Python
// and hashing it with CPython's bytes hash, which is SipHash-1-3 with a zero key under
// PYTHONHASHSEED=0.
TEST(ShapeSignature, MatchesAnIndependentlyBuiltStream) {
  using vm::TypeAnnotation;
  StructType point;
  point.name = "Point";
  // Each field exercises a different annotation form. The default of f is nil with has_default
  // set, which keeps "defaults to nil" apart from "has no default".
  point.fields = {
      {"x", TypeAnnotation::builtin(0)},
      {"label", TypeAnnotation::named("Label"), vm::small_int(7), true},
      {"items", TypeAnnotation::composite(5, {TypeAnnotation::builtin(2)})},
      {"f", TypeAnnotation::unknown(), vm::kNil, true},
      {"cb", TypeAnnotation::callable(2)},
  };
  // The method references are empty because the digest needs the names alone. norm goes in before
  // init, so insertion order differs from alphabetical order.
  point.methods.emplace("norm", vm::PyRef());
  point.methods.emplace("init", vm::PyRef());
  point.static_methods.emplace("origin", vm::PyRef());
  point.traits = {"Show"};
  point.mro = {"Point", "Show"};
  point.abstract_members = {{"draw", false}, {"make", true}};
  // An absolute value catches a change to the encoding itself, which the relative comparisons of
  // the next test would let through as long as it affected both sides alike.
  EXPECT_EQ(compute_shape_signature(point), 0xdd7f7bb2f3db11a0ULL);

  // With no fields, methods, traits or abstract members, this pins how the empty parts are
  // encoded.
  StructType empty;
  empty.name = "E";
  empty.mro = {"E"};
  EXPECT_EQ(compute_shape_signature(empty), 0x1a0e5e95132fa762ULL);
}

TEST(ShapeSignature, CountsShapeNotDeclarationOrderOrDefaults) {
  enum class Edit { None, MethodOrder, MembersOrder, DefaultValue, SwapFields, DropDefault, Check, TraitOrder };
  // Each call applies one edit to an otherwise identical type, so a changed signature can be put
  // down to that edit.
  auto build = [](Edit e) {
    StructType t;
    t.name = "S";
    // DropDefault leaves the value 1 in place and clears only the flag, whereas DefaultValue keeps
    // the flag and changes 1 to 2. Together they show that the flag counts and the value does not.
    t.fields = {{"a", {}, vm::small_int(e == Edit::DefaultValue ? 2 : 1), e != Edit::DropDefault}, {"b"}};
    if (e == Edit::SwapFields) std::swap(t.fields[0], t.fields[1]);
    if (e == Edit::Check) t.fields[1].check = vm::TypeAnnotation::builtin(1);
    std::vector<std::string> methods{"m1", "m2", "m3"};
    if (e == Edit::MethodOrder) methods = {"m3", "m1", "m2"};
    for (const std::string& m : methods) t.methods.emplace(m, vm::PyRef());
    std::vector<AbstractMember> members{{"p", false}, {"q", true}, {"r", false}};
    if (e == Edit::MembersOrder) members = {members[2], members[1], members[0]};
    t.abstract_members.insert(members.begin(), members.end());
    t.traits = {"T1", "T2"};
    if (e == Edit::TraitOrder) t.traits = {"T2", "T1"};
    t.mro = {"S"};
    return compute_shape_signature(t);
  };
  const uint64_t base = build(Edit::None);
  // The first three edits must leave the signature alone: method and abstract member insertion
  // order, and the default's value. The remaining four must change it, including the order of
  // traits, since the same two names in another order make another shape.
  EXPECT_EQ(build(Edit::MethodOrder), base);
  EXPECT_EQ(build(Edit::MembersOrder), base);
  EXPECT_EQ(build(Edit::DefaultValue), base);
  EXPECT_NE(build(Edit::SwapFields), base);
  EXPECT_NE(build(Edit::DropDefault), base);
  EXPECT_NE(build(Edit::Check), base);
  EXPECT_NE(build(Edit::TraitOrder), base);
}

TEST(StructTypesEqual, ComparesShapeNotDefaultsOrCallables) {
  auto build = [](Value def, bool with_static) {
    StructType t;
    t.name = "S";
    t.fields = {{"a", {}, def, true}};
    // The callables are null references in each type built here, so the method tables can differ
    // only in their names.
    t.methods.emplace("m", vm::PyRef());
    if (with_static) t.static_methods.emplace("s", vm::PyRef());
    t.mro = {"S"};
    return t;
  };
  EXPECT_TRUE(struct_types_equal(build(vm::small_int(1), false), build(vm::small_int(2), false)));
  EXPECT_FALSE(struct_types_equal(build(vm::small_int(1), false), build(vm::small_int(1), true)));
}

TEST_F(StructTypesTest, RedefinitionKeepsTheIdUnlessAnInstanceIsAlive) {
  const uint32_t first = define(type_of("P", {"x"}));
  // No instance of P exists yet, so the second definition overwrites the first record and takes
  // over its id.
  const uint32_t again = define(type_of("P", {"x", "y"}));
  EXPECT_EQ(again, first);
  EXPECT_EQ(registry_->type(first)->field_names, (std::vector<std::string>{"x", "y"}));

  // This instance pins the {x, y} record: overwriting it would leave a two-field instance
  // described by a one-field type.
  Value p = registry_->alloc_instance(again, {vm::small_int(1), vm::small_int(2)});
  const uint32_t newer = define(type_of("P", {"z"}));
  EXPECT_NE(newer, first);
  EXPECT_EQ(registry_->type_id_by_name("P"), newer);
  // The instance still leads to the old record, so its fields keep their names after the name P
  // has moved to the newer type.
  EXPECT_EQ(registry_->type(*registry_->instance_type_id(p.index()))->field_names,
            (std::vector<std::string>{"x", "y"}));

  // The older shape is still found by its signature although the name now means another.
  const uint64_t old_signature = registry_->type(first)->shape_signature;
  EXPECT_EQ(registry_->find_struct_type_by_signature("P", old_signature), first);
  EXPECT_EQ(registry_->find_struct_type_by_signature("P", registry_->type(newer)->shape_signature), newer);
  EXPECT_EQ(registry_->find_struct_type_by_signature("Q", old_signature), std::nullopt);

  // Once the instance is gone the lowest reusable id is taken again.
  vm::release_value(p);
  EXPECT_EQ(define(type_of("P", {"w"})), first);
  // Before the last definition both records of P were free of instances, {x, y} under first and
  // {z} under newer. Taking the lower id overwrites a record, so the count stays at 2 instead of
  // growing to 3.
  EXPECT_EQ(registry_->type_count(), 2u);
}

TEST_F(StructTypesTest, InheritedTypesAreNeverReplacedInPlace) {
  const uint32_t p = define(type_of("P", {"x"}));
  // p is the only type defined so far, so an inherited count of 1 covers it. It has no instance,
  // which leaves the count as the one reason for the new id below.
  registry_->set_inherited_types(1);
  const uint32_t q = define(type_of("P", {"y"}));
  EXPECT_NE(q, p);
  EXPECT_EQ(registry_->type(p)->field_names, std::vector<std::string>{"x"});

  registry_->set_child(true);
  // q has no instance and lies beyond the inherited count, so it could be replaced if the registry
  // were not a child.
  EXPECT_NE(define(type_of("P", {"z"})), q) << "a child registry always appends";
}

TEST_F(StructTypesTest, VariantChecks) {
  const uint32_t v = registry_->register_variant_struct_type("Shape.Circle", {{"r"}}, {}, {}, {"Shape.Circle"});
  registry_->set_variant_checks(v, {});
  // An empty check list reads back as no checks at all, so a caller sees std::nullopt and not an
  // empty vector.
  EXPECT_EQ(registry_->union_variant_checks(v), std::nullopt);
  registry_->set_variant_checks(v, {vm::TypeAnnotation::builtin(1)});
  ASSERT_TRUE(registry_->union_variant_checks(v));
  EXPECT_EQ(registry_->union_variant_checks(v)->size(), 1u);
  // Redefining the variant in place drops the old checks with the old record.
  EXPECT_EQ(registry_->register_variant_struct_type("Shape.Circle", {{"d"}}, {}, {}, {"Shape.Circle"}), v);
  EXPECT_EQ(registry_->union_variant_checks(v), std::nullopt);
}

TEST_F(StructTypesTest, Lookups) {
  // x is listed twice on purpose: the index lookup below must settle on one position for it.
  StructType t = type_of("Point", {"x", "label", "x"});
  t.fields[1].default_value = vm::small_int(5);
  t.fields[1].has_default = true;
  t.fields[1].check = vm::TypeAnnotation::builtin(2);
  vm::PyRef init = eval("lambda self: None");
  vm::PyRef origin = eval("lambda: None");
  // The type gets a clone while the test keeps init, so the later checks can compare object
  // identity.
  t.methods.emplace("init", init.clone());
  t.methods.emplace("_hidden", eval("lambda self: None"));
  t.static_methods.emplace("origin", origin.clone());
  const uint32_t id = define(std::move(t));

  auto info = registry_->struct_constructor_info(id);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->name, "Point");
  // Defaults are positional, one per field, with nil where there is none. Three fields with one
  // default leave two required.
  EXPECT_EQ(info->defaults, (std::vector<Value>{vm::kNil, vm::small_int(5), vm::kNil}));
  EXPECT_EQ(info->field_count, 3u);
  EXPECT_EQ(info->required_count, 2u);
  EXPECT_EQ(info->init.get(), init.get());

  auto indices = registry_->field_indices_by_name(id, std::vector<std::string>{"x", "missing", "label"});
  ASSERT_TRUE(indices);
  // Results follow the order of the request: x gives its first position 0 and not 2, and an
  // unknown name leaves a gap without failing the whole call.
  EXPECT_EQ(*indices, (std::vector<std::optional<uint32_t>>{0u, std::nullopt, 1u}));
  EXPECT_EQ(registry_->struct_and_field_name(id, 1), (std::pair<std::string, std::string>{"Point", "label"}));
  EXPECT_EQ(registry_->field_type_check(id, 1), vm::TypeAnnotation::builtin(2));
  // type_of left the order empty here, and the lookup answers with the type's own name.
  EXPECT_EQ(registry_->struct_type_mro("Point"), std::vector<std::string>{"Point"});

  EXPECT_EQ(registry_->find_method(id, "init").get(), init.get());
  EXPECT_FALSE(registry_->find_method(id, "origin"));
  EXPECT_EQ(registry_->find_static_method(id, "origin").get(), origin.get());
  auto attribute = registry_->struct_type_attribute(id, "origin");
  // There are two layers to test: the outer one is empty for an unknown type id, the inner one
  // holds either the attribute or an error text.
  ASSERT_TRUE(attribute && *attribute);
  EXPECT_EQ(attribute->value().get(), origin.get());
  EXPECT_EQ(registry_->struct_type_attribute(id, "lable")->error(),
            "'Point' has no attribute 'lable'. Did you mean 'label'?");
  EXPECT_EQ(registry_->struct_attribute_error(id, "zzz"), "'Point' has no attribute 'zzz'");
  EXPECT_EQ(registry_->struct_attribute_error(id, "hidden"), "'Point' has no attribute 'hidden'")
      << "names starting with '_' are never offered";

  // Only one type is defined in this test, so 99 names none, and the lookups by id must answer
  // empty.
  const uint32_t unknown = 99;
  EXPECT_EQ(registry_->struct_type_name(unknown), std::nullopt);
  EXPECT_EQ(registry_->struct_type_descriptor(unknown), std::nullopt);
  EXPECT_FALSE(registry_->struct_constructor_info(unknown));
  EXPECT_FALSE(registry_->struct_type_attribute(unknown, "origin"));
  EXPECT_FALSE(registry_->find_method(unknown, "init"));
  EXPECT_EQ(registry_->field_indices_by_name(unknown, std::vector<std::string>{"x"}), std::nullopt);
  EXPECT_EQ(registry_->struct_type_mro("Nope"), std::nullopt);
}

// A default that is a struct instance holds a reference on its slot: the declaring code's own
// word may go, and the instance stays until the type is redefined.
TEST_F(StructTypesTest, DefaultsHoldTheirReferencesUntilTheTypeIsReplaced) {
  const uint32_t inner = define(type_of("Inner", {"v"}));
  // The marked object sits in the instance's field, so its entry in the log shows when the slot's
  // contents are released.
  Value d = registry_->alloc_instance(inner, {marked("inner field")});
  StructType outer = type_of("Outer", {});
  // The clone gives the default its own reference beside the one in d. The marked handle is passed
  // without a clone, so the type holds its only reference.
  outer.fields = {{"child", {}, vm::clone_value(d), true}, {"tag", {}, marked("handle default"), true}};
  const uint32_t outer_id = define(std::move(outer));
  vm::release_value(d);

  ASSERT_TRUE(registry_->is_live(d.index()));
  // Had the release freed the slot, this allocation could have taken it over, so a different index
  // shows it is still occupied. From here on d serves only as a word to compare and a source of
  // the index.
  Value reused = registry_->alloc_instance(inner, {vm::small_int(0)});
  EXPECT_NE(reused.index(), d.index());
  EXPECT_EQ(registry_->struct_constructor_info(outer_id)->defaults[0], d);
  vm::release_value(reused);

  EXPECT_EQ(define(type_of("Outer", {"other"})), outer_id);
  EXPECT_FALSE(registry_->is_live(d.index()));
  // Replacing the type releases the defaults in field order: child goes first and takes its
  // instance's field with it, then tag.
  EXPECT_EQ(log(), "['inner field', 'handle default']");
}

// Needs a registry of its own, not the fixture's, because the destruction of the registry is what
// is measured.
TEST(StructRegistryDrop, DiscardsLiveSlotsAndDefaults) {
  const vm::LiveCounts before = vm::collect_live_counts();
  {
    auto registry = StructRegistry::create();
    // Declared after registry, so it ends first and the registry is still alive when it stops
    // being the current one.
    vm::StructRegistryScope current(registry.get());
    const uint32_t inner = registry->define_struct_type(type_of("Inner", {"v"}));
    Value d = registry->alloc_instance(inner, {vm::small_int(1)});
    StructType outer = type_of("Outer", {});
    // d goes in without a clone, so its one reference passes to the default and the test must not
    // release it. The slot is still live when the block ends.
    outer.fields = {{"child", {}, d, true}, {"big", {}, vm::value_from_int(INT64_MIN), true}};
    registry->define_struct_type(std::move(outer));
    EXPECT_EQ(vm::collect_live_counts().struct_slots, before.struct_slots + 1);
  }
  // Compares the full set of counts, so a leftover of another counted kind fails here as well as a
  // leftover slot.
  EXPECT_EQ(vm::collect_live_counts(), before) << "the big integer default goes with its type";
}

}  // namespace
}  // namespace velmor::structs
