// The thread's run context: snapshots that keep or replace the tables, the current host
// globals slot, the ND counters, and the lock-nesting count across a released stretch.
#include <gtest/gtest.h>

#include <thread>

#include "host_fixture.h"
#include "runtime/value/deferred_decref.h"

namespace velmor::testing {
namespace {

class VmContextSlotsTest : public HostTest {};

TEST_F(VmContextSlotsTest, SnapshotWithEmptyFieldsKeepsThemAndRestoreIsExact) {
  auto other_registry = structs::StructRegistry::create();
  vm::FunctionTable other_functions;
  vm::VariantMethodRegistry other_types = vm::make_arc<vm::VariantMethodMap>();
  vm::VariantMethodRegistry before_types = vm::current_type_registry();

  vm::VmContext previous =
      vm::enter_vm_context(vm::VmContext{nullptr, &other_functions, nullptr, nullptr, other_types});
  EXPECT_EQ(vm::current_struct_registry(), registry_.get());  // kept
  EXPECT_EQ(vm::current_function_table(), &other_functions);
  EXPECT_EQ(vm::current_enum_symbols(), &symbols_);
  EXPECT_EQ(vm::current_type_registry(), other_types);

  vm::restore_vm_context(std::move(previous));
  EXPECT_EQ(vm::current_struct_registry(), registry_.get());
  EXPECT_EQ(vm::current_function_table(), &functions_);
  EXPECT_EQ(vm::current_enum_symbols(), &symbols_);
  EXPECT_EQ(vm::current_enum_registry(), &enums_);
  EXPECT_EQ(vm::current_type_registry(), before_types);
}

TEST_F(VmContextSlotsTest, CurrentHostGlobalsOwnsOneReference) {
  host::GlobalsRef first = host::GlobalsRef::make();
  host::GlobalsRef second = host::GlobalsRef::make();
  vm::set_current_host_globals(first);
  EXPECT_EQ(first->ref_count(), 2u);
  vm::set_current_host_globals(second);
  EXPECT_EQ(first->ref_count(), 1u);  // the slot let go of the first map
  EXPECT_EQ(vm::current_host_globals(), second.get());

  host::GlobalsRef taken = vm::take_current_host_globals();
  EXPECT_EQ(taken, second);
  EXPECT_EQ(vm::current_host_globals(), nullptr);
  EXPECT_EQ(second->ref_count(), 2u);
}

TEST_F(VmContextSlotsTest, ReleasingImmediatesInTheThreadRegistryDoesNothing) {
  for (vm::Value v : {vm::small_int(5), vm::value_from_float(1.5), vm::kTrue, vm::kNil,
                      vm::make_value(vm::Tag::EnumVariant, 3), vm::function_value(0)})
    vm::release_value(v);  // no table, no cell: nothing to check beyond the fixture's counts
}

TEST_F(VmContextSlotsTest, NdRecursionDepthStopsAtTheLimit) {
  unsigned entered = 0;
  while (vm::enter_nd_recursion()) ++entered;
  EXPECT_EQ(entered, vm::kNdRecursionLimit);
  EXPECT_EQ(vm::nd_recursion_depth(), 300u);
  for (unsigned i = 0; i < entered; ++i) vm::leave_nd_recursion();
  EXPECT_EQ(vm::nd_recursion_depth(), 0u);

  vm::set_nd_call_marker(true);
  EXPECT_TRUE(vm::take_nd_call_marker());
  EXPECT_FALSE(vm::nd_call_marker());
}

TEST_F(VmContextSlotsTest, ReleasedStretchZeroesTheNestingCountAndDefersDecrefs) {
  vm::GilGuard outer;  // the test thread already holds the lock; this only nests
  long before = vm::gil_nesting_count();
  EXPECT_GE(before, 1);
  PyObject* object = PyList_New(0);
  Py_INCREF(object);  // one reference for the released stretch to drop
  {
    vm::GilRelease released;
    EXPECT_EQ(vm::gil_nesting_count(), 0);
    std::thread([object] {
      vm::release_pyobject(object);  // no lock on this thread: queued
    }).join();
    EXPECT_GE(vm::deferred_decref_count(), 1u);
  }
  EXPECT_EQ(vm::gil_nesting_count(), before);
  EXPECT_EQ(vm::deferred_decref_count(), 0u);
  EXPECT_EQ(Py_REFCNT(object), 1);
  Py_DECREF(object);
}

}  // namespace
}  // namespace velmor::testing
