// Frozen values to and from VM words: scalars and their special words, handles through Python,
// struct instances matched by name and shape, and the references all of it leaves behind (the
// fixture checks that nothing outlives a test).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/frames/native_scope.h"
#include "runtime/freeze/vm_frozen.h"
#include "runtime/freeze/worker_struct_defs.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "values/values_fixture.h"

namespace velmor::freeze {
namespace {

using engine::FrozenKind;
using vm::Value;

// Builds a root type: no bases, a resolution order of the type alone, and fields with only their
// name set. Tests that need more change the result before defining it.
structs::StructType type_of(std::string name, std::vector<std::string> fields) {
  structs::StructType t;
  t.name = std::move(name);
  for (std::string& f : fields) t.fields.push_back(structs::StructField{std::move(f)});
  t.mro = {t.name};
  return t;
}

class VmFrozenTest : public testing::VmContextTest {
 protected:
  Value handle(const char* expression) { return vm::handle_from_pyobject(eval(expression)); }
  // Leaves the reference in v with the caller, who still has to drop it. The characters belong to
  // text, and the returned std::string copies them before text is released.
  std::string repr(Value v) {
    vm::PyRef object = vm::to_pyobject(v);
    vm::PyRef text = vm::PyRef::steal(PyObject_Repr(object.get()));
    return PyUnicode_AsUTF8(text.get());
  }
  uint64_t signature_of(uint32_t id) { return registry_->type(id)->shape_signature; }
};

TEST_F(VmFrozenTest, ScalarWords) {
  EXPECT_EQ(*vm_value_to_frozen(vm::small_int(-5)), FrozenValue::integer(-5));
  EXPECT_EQ(*vm_value_to_frozen(vm::kTrue), FrozenValue::boolean(true));
  EXPECT_EQ(*vm_value_to_frozen(vm::kNil), FrozenValue::none());
  EXPECT_EQ(*vm_value_to_frozen(vm::value_from_float(-0.0)), FrozenValue::floating(-0.0));
  Value nan_object = vm::handle_from_pyobject(eval("float('nan')"), true);
  EXPECT_EQ(*vm_value_to_frozen(nan_object), FrozenValue::floating_bits(0x7FF8000000000000ULL));
  vm::drop_value(nan_object);
  Value big = vm::value_from_int(int64_t{1} << 60);
  // Freezing refuses 2^60 although FrozenValue::integer could hold it, while thawing does make a
  // big integer, as with 2^50 below.
  EXPECT_FALSE(vm_value_to_frozen(big));
  vm::drop_value(big);
  Value complex = vm::value_from_complex(1, 2);
  EXPECT_FALSE(vm_value_to_frozen(complex));
  vm::drop_value(complex);

  Value two_to_50 = *frozen_to_vm_value(FrozenValue::integer(int64_t{1} << 50));
  ASSERT_TRUE(two_to_50.is(vm::Tag::BigInt));
  EXPECT_EQ(repr(two_to_50), "1125899906842624");
  vm::drop_value(two_to_50);
  EXPECT_EQ(frozen_to_vm_value(FrozenValue::integer(7))->bits, vm::small_int(7).bits);
  // Tagged words live among the NaN bit patterns: 0x7FF8800000000001 is true and
  // 0x7FF9000000000000 is nil. A frozen NaN taken over bit for bit could therefore read as another
  // kind of value, so this one becomes 0x7FF0000000000001, while 0x7FF0000000000002 on the next
  // line is kept.
  EXPECT_EQ(frozen_to_vm_value(FrozenValue::floating_bits(0xFFF8000000000123ULL))->bits, 0x7FF0000000000001ULL);
  EXPECT_EQ(frozen_to_vm_value(FrozenValue::floating_bits(0x7FF0000000000002ULL))->bits, 0x7FF0000000000002ULL);
  EXPECT_EQ(frozen_to_vm_value(FrozenValue::boolean(true))->bits, 0x7FF8800000000001ULL);
  EXPECT_EQ(frozen_to_vm_value(FrozenValue::none())->bits, 0x7FF9000000000000ULL);
}

TEST_F(VmFrozenTest, HandlesGoThroughPython) {
  Value list = handle("[1, 'a', (2.5, b'x'), {3: None}]");
  auto frozen = vm_value_to_frozen(list);
  // Dropping the list before the frozen value is used shows that the frozen value does not depend
  // on it.
  vm::drop_value(list);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(frozen->kind, FrozenKind::List);
  Value back = *frozen_to_vm_value(*frozen);
  EXPECT_EQ(repr(back), "[1, 'a', (2.5, b'x'), {3: None}]");
  vm::drop_value(back);

  Value unfreezable = handle("[1, bytearray()]");
  EXPECT_FALSE(vm_value_to_frozen(unfreezable));
  // A Python exception left set would surface in some later, unrelated call, so the failed freeze
  // must not leave one behind.
  EXPECT_FALSE(PyErr_Occurred());
  vm::drop_value(unfreezable);
}

TEST_F(VmFrozenTest, StructsRoundTripByNameAndShape) {
  const uint32_t point = registry_->define_struct_type(type_of("Point", {"x", "y"}));
  // The instance takes over the references of its field values: nothing here drops the string or
  // inner separately, and releasing outer lets go of them all.
  Value inner = registry_->alloc_instance(point, {vm::small_int(1), handle("'one'")});
  Value outer = registry_->alloc_instance(point, {inner, vm::kNil});
  auto frozen = vm_value_to_frozen(outer);
  vm::release_value(outer);
  ASSERT_TRUE(frozen);
  EXPECT_EQ(*frozen, FrozenValue::structure("Point", signature_of(point), {"x", "y"},
                                            {FrozenValue::structure("Point", signature_of(point), {"x", "y"},
                                                                    {FrozenValue::integer(1), FrozenValue::string("one")}),
                                             FrozenValue::none()}));
  Value thawed = *frozen_to_vm_value(*frozen);
  ASSERT_TRUE(thawed.is(vm::Tag::Struct));
  // Compares by freezing again, since the struct word itself only says which instance it is; the
  // field values, nested Point included, show up in the frozen form.
  EXPECT_EQ(*vm_value_to_frozen(thawed), *frozen);
  vm::release_value(thawed);

  // Fields are matched by name: unknown ones are ignored, missing ones are nil (no default).
  auto partial = frozen_to_vm_value(FrozenValue::structure(
      "Point", signature_of(point), {"z", "y"}, {FrozenValue::integer(9), FrozenValue::integer(2)}));
  ASSERT_TRUE(partial);
  // The input gives z and y, but the instance has the type's own fields in the type's order: x is
  // nil, y is 2 and the 9 for z is gone.
  EXPECT_EQ(*vm_value_to_frozen(*partial),
            FrozenValue::structure("Point", signature_of(point), {"x", "y"}, {FrozenValue::none(), FrozenValue::integer(2)}));
  vm::release_value(*partial);
}

TEST_F(VmFrozenTest, StructOfAnotherShapeIsRefused) {
  const uint32_t old_point = registry_->define_struct_type(type_of("Point", {"x"}));
  const uint64_t old_signature = signature_of(old_point);
  Value keep_alive = registry_->alloc_instance(old_point, {vm::small_int(1)});  // the redefinition appends
  const uint32_t new_point = registry_->define_struct_type(type_of("Point", {"x", "y"}));
  ASSERT_NE(old_point, new_point);

  // The older type of the matching shape is still in the table.
  Value older = *frozen_to_vm_value(FrozenValue::structure("Point", old_signature, {"x"}, {FrozenValue::integer(3)}));
  // The signature decides between types that share a name: Point now means the two-field shape,
  // yet the old signature leads back to old_point.
  EXPECT_EQ(registry_->instance_type_id(older.index()), old_point);
  vm::release_value(older);
  vm::release_value(keep_alive);

  auto refused = frozen_to_vm_value(FrozenValue::structure("Point", 12345, {"x"}, {FrozenValue::integer(3)}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cannot thaw struct 'Point': no type of that shape is defined here (either it was never declared here, or "
            "the declaration under that name has another shape -- which makes it another type)");
  // A failure inside the fields releases what was made before it.
  auto inner_refused = frozen_to_vm_value(FrozenValue::structure(
      "Point", signature_of(new_point), {"x", "y"},
      {FrozenValue::string("made first"), FrozenValue::structure("Nope", 1, {}, {})}));
  // Nothing here can see whether the string was released; the fixture's check for leftovers does
  // that.
  ASSERT_FALSE(inner_refused);
}

TEST_F(VmFrozenTest, StructsInsideCollectionsAreKept) {
  const uint32_t point = registry_->define_struct_type(type_of("P", {"x"}));
  FrozenValue list = FrozenValue::sequence(
      FrozenKind::List, {FrozenValue::structure("P", signature_of(point), {"x"}, {FrozenValue::integer(4)}),
                         FrozenValue::integer(5)});
  auto thawed = frozen_to_vm_value(list);
  ASSERT_TRUE(thawed);
  ASSERT_TRUE(thawed->is(vm::Tag::Handle));
  auto again = vm_value_to_frozen(*thawed);
  vm::release_value(*thawed);
  // The proxy inside the list is a Python object freezing refuses; the list itself arrived.
  EXPECT_FALSE(again);

  // A collection that cannot be built is an error, not nil.
  auto unhashable = frozen_to_vm_value(FrozenValue::sequence(
      FrozenKind::Dict, {FrozenValue::sequence(FrozenKind::List, {}), FrozenValue::none()}));
  ASSERT_FALSE(unhashable);
  // The items alternate key and value, so this is a dict with an empty list as its key: the frozen
  // form can hold it, Python cannot. The Python exception comes back as text, type name first.
  EXPECT_EQ(unhashable.error(), "TypeError: unhashable type: 'list'");
}

TEST_F(VmFrozenTest, NamedValuesOfAScope) {
  vm::ScopeBindings bindings = vm::new_scope_bindings();
  bindings.emplace("b", vm::small_int(2));
  bindings.emplace("a", handle("'text'"));
  vm::NativeScopeRef scope = vm::new_native_scope(std::move(bindings), vm::ScopeParent::none());
  auto named = frozen_named_values(*scope);
  ASSERT_TRUE(named);
  ASSERT_EQ(named->size(), 2u);
  // The names come out in the order they were bound, b before a, not sorted.
  EXPECT_EQ((*named)[0], std::make_pair(std::string("b"), FrozenValue::integer(2)));
  EXPECT_EQ((*named)[1], std::make_pair(std::string("a"), FrozenValue::string("text")));
  vm::scope_set(*scope, "c", vm::value_from_int(int64_t{1} << 60));  // a big integer does not freeze
  // A single value that does not freeze fails the whole call; a and b are not returned on their
  // own.
  EXPECT_FALSE(frozen_named_values(*scope));
}

TEST(VmFrozenWithoutRegistry, StructsNeedOne) {
  auto refused = frozen_to_vm_value(FrozenValue::structure("P", 1, {}, {}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "cannot thaw struct 'P': no struct registry is installed");
  // This is a plain TEST without the fixture, so no registry is installed and no instance stands
  // behind index 0. Freezing has to report that instead of looking the index up.
  EXPECT_FALSE(vm_value_to_frozen(structs::struct_value(0)));
}

}  // namespace
}  // namespace velmor::freeze

namespace velmor::freeze {
namespace {

class WorkerStructDefsTest : public testing::VmContextTest {};

TEST_F(WorkerStructDefsTest, OnlyShippableRootTypes) {
  // A registry of its own: a struct default lives as long as its registry.
  auto registry = structs::StructRegistry::create();
  // Declared after registry and so destroyed before it, which keeps the installed context from
  // outliving the registry it points at.
  vm::VmContextScope installed(vm::VmContext{registry.get(), nullptr, nullptr, nullptr, {}});
  structs::StructType plain = type_of("Plain", {"a", "b"});
  plain.fields[1].has_default = true;
  plain.fields[1].default_value = vm::small_int(7);
  plain.fields[1].check = vm::TypeAnnotation::named("int");
  registry->define_struct_type(std::move(plain));

  structs::StructType child = type_of("Child", {"a"});
  // Having a base is what keeps Child out of the result: its one field is as plain as those of
  // Plain.
  child.bases = {"Plain"};
  child.mro = {"Child", "Plain"};
  registry->define_struct_type(std::move(child));

  const uint32_t inner = registry->define_struct_type(type_of("Inner", {}));
  structs::StructType holder = type_of("Holder", {"s"});
  holder.fields[0].has_default = true;
  // Holder has no base, but its default is a struct instance, and that alone leaves it out.
  holder.fields[0].default_value = registry->alloc_instance(inner, {});
  registry->define_struct_type(std::move(holder));

  structs::StructType with_python_method = type_of("WithPy", {});
  // A method that is a Python callable likewise rules its type out.
  with_python_method.methods.insert({"m", eval("lambda self: 1")});
  registry->define_struct_type(std::move(with_python_method));

  // Redefined with another shape: the older type stays in the table, no longer current.
  Value keep = registry->alloc_instance(inner, {});
  registry->define_struct_type(type_of("Inner", {"x"}));

  auto defs = collect_worker_struct_defs(*registry);
  std::vector<std::string> names;
  for (const auto& d : defs) names.push_back(d.name + (d.is_current ? "" : " (old)"));
  // The result follows the order of the table, where the redefined Inner was appended and so comes
  // last. Both shapes of Inner are listed, since thawing tells types of one name apart by shape.
  EXPECT_EQ(names, (std::vector<std::string>{"Plain", "Inner (old)", "Inner"}));
  ASSERT_EQ(defs[0].fields.size(), 2u);
  EXPECT_FALSE(defs[0].fields[0].has_default);
  // A field without a default carries none here too, so has_default is what tells it apart from a
  // field whose default is None.
  EXPECT_EQ(defs[0].fields[0].default_value, FrozenValue::none());
  EXPECT_EQ(defs[0].fields[1].default_value, FrozenValue::integer(7));
  EXPECT_EQ(defs[0].fields[1].annotation, vm::TypeAnnotation::named("int"));
  vm::release_value(keep);
}

}  // namespace
}  // namespace velmor::freeze
