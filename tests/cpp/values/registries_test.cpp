/*
 * Checks the tables that give struct, enum and variant words their meaning: slot reuse and release
 * of struct instances, symbols for enum variants, and the thread's map of variant methods. Tests
 * on the fixture run inside a VM context, so free functions such as release_value and
 * intern_enum_variant reach registry_, enums_ and symbols_ without being passed them. The plain
 * tests build their own registries or run with no context on purpose. A fixture test has to give
 * back what it allocates, because teardown compares the live counts with those taken at set-up.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/enums/enum_registry.h"
#include "runtime/enums/enum_variants.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/variant_method_registry.h"
#include "values_fixture.h"

namespace velmor {
namespace {

using testing::VmContextTest;
using vm::Value;

TEST_F(VmContextTest, FreedInstanceSlotsAreReusedLastFreedFirst) {
  Value a = registry_->alloc_instance(0, {});
  Value b = registry_->alloc_instance(0, {});
  vm::release_value(a);
  // a's slot is the free one here, as b still holds the other. An instance of type 1 takes it
  // over, so slots are not set aside per type, and the counts by type must follow the new
  // occupant: one of type 0 (b), one of type 1 (c).
  Value c = registry_->alloc_instance(1, {});
  EXPECT_EQ(c.index(), a.index());
  EXPECT_EQ(registry_->live_instances(0), 1u);
  EXPECT_EQ(registry_->live_instances(1), 1u);
  vm::release_value(b);
  vm::release_value(c);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(VmContextTest, DeadInstanceHandlesAreFatal) {
  auto scratch = structs::StructRegistry::create();
  Value s = scratch->alloc_instance(0, {});
  // scratch is not the registry current on this thread, so it has to be named in the release.
  vm::release_value(scratch.get(), s);
  try {
    scratch->incref_instance(s.index());
    FAIL();
  } catch (const vm::FatalError& e) {
    EXPECT_STREQ(e.what(), "StructRegistry: dead handle on incref");
  }
  try {
    vm::release_value(scratch.get(), s);
    FAIL();
  } catch (const vm::FatalError& e) {
    EXPECT_STREQ(e.what(), "StructRegistry: dead handle on decref");
  }
  // A struct word is tied to the registry current on the thread.
  EXPECT_THROW(vm::clone_value(structs::struct_value(99)), vm::FatalError);
}

TEST_F(VmContextTest, FreeingAnInstanceReleasesItsFieldsDepthFirst) {
  // Each field object records when its last reference goes.
  vm::PyRef log = eval("[]");
  // Takes the log and returns a class bound to it; an instance appends its name to that log when
  // it is destroyed.
  vm::PyRef make = eval(
      "lambda log: type('Mark', (), {'__init__': lambda self, n: setattr(self, 'n', n),"
      " '__del__': lambda self: log.append(self.n)})");
  vm::PyRef mark = vm::PyRef::steal(PyObject_CallOneArg(make.get(), log.get()));
  // The object's sole reference moves into the handle, so releasing the field is what runs
  // __del__.
  auto marked = [&](const char* name) {
    return vm::handle_from_pyobject(vm::PyRef::steal(PyObject_CallFunction(mark.get(), "s", name)));
  };
  Value inner = registry_->alloc_instance(0, {marked("a"), vm::value_from_complex(1, 2)});
  Value shared = registry_->alloc_instance(0, {marked("c")});
  // alloc_instance takes over one reference per field word, and shared fills two fields of outer,
  // so it needs a second count.
  vm::clone_value(shared);
  Value outer = registry_->alloc_instance(0, {inner, marked("b"), shared, shared, vm::value_from_int(INT64_MAX)});
  EXPECT_EQ(registry_->live_instances(), 3u);
  vm::release_value(outer);
  EXPECT_EQ(registry_->live_instances(), 0u);
  vm::PyRef order = vm::PyRef::steal(PyObject_Repr(log.get()));
  // inner's own fields go before outer's next one, which puts 'a' ahead of 'b'. 'c' comes once the
  // second of the two references to shared is dropped.
  EXPECT_STREQ(PyUnicode_AsUTF8(order.get()), "['a', 'b', 'c']");
}

TEST_F(VmContextTest, ReleasingALongChainNeedsNoDeepStack) {
  // Each instance holds the next: a recursive release would overflow the stack.
  Value next = vm::kNil;
  // The new instance takes over the sole reference to the previous one, so releasing the last head
  // frees the whole chain.
  for (int i = 0; i < 1000000; ++i) next = registry_->alloc_instance(0, {next});
  EXPECT_EQ(registry_->live_instances(), 1000000u);
  vm::release_value(next);
  EXPECT_EQ(registry_->live_instances(), 0u);
}

TEST_F(VmContextTest, RegistriesHaveDistinctNonZeroKeys) {
  auto other = structs::StructRegistry::create();
  EXPECT_NE(registry_->key(), 0u);
  EXPECT_EQ(registry_->key(), registry_->second_key());
  EXPECT_NE(registry_->key(), other->key());
  EXPECT_TRUE(registry_->has_key(registry_->key()));
  EXPECT_FALSE(registry_->has_key(other->key()));
  // Zero must match no registry, so a key left at zero is not taken for this one.
  EXPECT_FALSE(registry_->has_key(0));
}

TEST_F(VmContextTest, InterningAVariantOfAnUnknownEnumDefinesIt) {
  auto red = vm::intern_enum_variant("Color", "Red");
  ASSERT_TRUE(red);
  const enums::EnumType* color = enums_.find_registered_type("Color");
  ASSERT_NE(color, nullptr);
  ASSERT_EQ(color->variants.size(), 1u);
  EXPECT_EQ(color->variants[0].name, "Red");
  // The enum's record and the symbol table must agree on one id, from id to name and from name to
  // id.
  EXPECT_EQ(color->variants[0].symbol, *red);
  EXPECT_EQ(vm::enum_variant_name(*red), "Color.Red");
  EXPECT_EQ(vm::enum_variant_id("Color.Red"), red);

  EXPECT_EQ(vm::intern_enum_variant("Color", "Red"), red);
  EXPECT_EQ(enums_.size(), 1u);
  // A variant the known enum does not list gets a symbol, but the enum stays as declared.
  auto green = vm::intern_enum_variant("Color", "Green");
  ASSERT_TRUE(green);
  EXPECT_NE(*green, *red);
  EXPECT_EQ(enums_.size(), 1u);
  EXPECT_EQ(vm::enum_variant_name(999), std::nullopt);
}

TEST(EnumVariants, AbsentWithoutAVmContext) {
  // No scope is installed on this thread, so there is no table to ask; the answer is an empty
  // optional, not an exception.
  EXPECT_EQ(vm::intern_enum_variant("Color", "Red"), std::nullopt);
  EXPECT_EQ(vm::enum_variant_name(0), std::nullopt);
  EXPECT_EQ(vm::enum_variant_id("Color.Red"), std::nullopt);
}

TEST(EnumRegistry, RedeclaringKeepsSymbolsAndPointsThemAtTheNewEnum) {
  enums::EnumRegistry registry;
  enums::EnumSymbolTable names;
  std::vector<std::string> first{"Red", "Green"}, second{"Red", "Blue"};
  uint32_t id1 = *registry.define_enum("Color", first, names);
  uint32_t red = *names.find("Color.Red");
  uint32_t id2 = *registry.define_enum("Color", second, names);
  EXPECT_NE(id1, id2);
  EXPECT_EQ(*names.find("Color.Red"), red);
  EXPECT_EQ(registry.find_registered_type("Color")->id, id2);
  auto site = registry.find_symbol(red);
  ASSERT_TRUE(site);
  // Red stands at index 0 in both lists, so it is enum_id that shows the symbol has moved to the
  // new declaration.
  EXPECT_EQ(site->enum_id, id2);
  EXPECT_EQ(site->variant_index, 0);
}

TEST(EnumRegistry, VariantLimit) {
  enums::EnumRegistry registry;
  enums::EnumSymbolTable names;
  std::vector<std::string> variants(65536);
  for (std::size_t i = 0; i < variants.size(); ++i) variants[i] = "V" + std::to_string(i);
  auto too_many = registry.define_enum("Big", variants, names);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), "enum 'Big' has 65536 variants, max is 65535");
  // A refused enum must leave no names behind: the count is checked before a variant is interned.
  EXPECT_EQ(names.size(), 0u);
  variants.pop_back();
  EXPECT_TRUE(registry.define_enum("Big", variants, names));
}

TEST(VariantMethodRegistry, WritersCopyASharedMap) {
  // The map is state of the thread, so it is put back at the end. The checks in between do not
  // return early on failure.
  vm::VariantMethodRegistry saved = vm::current_type_registry();
  auto shape_methods = std::make_shared<vm::MethodTable>();
  vm::set_type_registry(vm::make_arc<vm::VariantMethodMap>());
  vm::register_named_type("Shape.Empty", shape_methods);
  vm::VariantMethodRegistry snapshot = vm::current_type_registry();  // now shared

  vm::register_named_type("Shape.Other", std::make_shared<vm::MethodTable>());
  EXPECT_EQ(snapshot->size(), 1u) << "the shared map must not change under its other owner";
  EXPECT_EQ(vm::current_type_registry()->size(), 2u);
  EXPECT_EQ(vm::lookup_named_type("Shape.Empty"), shape_methods);
  EXPECT_EQ(vm::lookup_named_type("Shape.Missing"), nullptr);
  vm::set_type_registry(std::move(saved));
}

TEST(VariantMethodRegistry, UseAfterThreadTeardownIsFatal) {
  std::string seen;
  std::thread([&seen] {
    // Destroyed after the registry's own thread-local, which is created after it.
    struct LateUser {
      std::string* out;
      ~LateUser() {
        // An exception leaving a destructor ends the process, so it is caught here and its text
        // handed out through seen, which outlives the thread.
        try {
          vm::lookup_named_type("Color.Red");
        } catch (const vm::FatalError& e) {
          *out = e.what();
        }
      }
    };
    thread_local LateUser late{nullptr};
    late.out = &seen;
    // Creates the registry's thread-local after late; thread-locals are destroyed in reverse
    // order, so late's destructor finds it gone.
    vm::lookup_named_type("Color.Red");
  }).join();
  EXPECT_EQ(seen, "VariantMethodRegistry: thread-local storage used after it was destroyed");
}

}  // namespace
}  // namespace velmor
