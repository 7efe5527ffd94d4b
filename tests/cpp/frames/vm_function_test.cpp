#include <gtest/gtest.h>

#include "frames_fixture.h"
#include "runtime/code/py_code_object.h"
#include "runtime/frames/closure_scope.h"
#include "runtime/frames/native_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/value/collector_drops.h"

namespace velmor::vm {
namespace {

using testing::FramesTest;

PyRef call_method(PyObject* object, const char* name, PyObject* arg = nullptr) {
  return PyRef::steal(arg ? PyObject_CallMethod(object, name, "O", arg) : PyObject_CallMethod(object, name, nullptr));
}

TEST_F(FramesTest, FunctionMadeFromANativeClosure) {
  CodeRef code = make_code(0, -1, 0);
  code.get_mut()->name = "rec";
  ScopeBindings bindings = new_scope_bindings();
  bindings.emplace("x", value_of("41"));
  NativeScopeRef scope = new_native_scope(std::move(bindings), ScopeParent::none());
  PyRef fn = new_vm_function(code, scope, PyRef());

  // A new ClosureScope on every read, equal in content.
  PyRef first = PyRef::steal(PyObject_GetAttrString(fn.get(), "closure_scope"));
  PyRef second = PyRef::steal(PyObject_GetAttrString(fn.get(), "closure_scope"));
  ASSERT_TRUE(first && second && is_closure_scope(first.get()));
  EXPECT_NE(first.get(), second.get());
  EXPECT_EQ(PyObject_RichCompareBool(as_closure_scope(first.get())->captured.get(),
                                     as_closure_scope(second.get())->captured.get(), Py_EQ),
            1);

  // The code object handed out is the record the function runs.
  PyRef vm_code = PyRef::steal(PyObject_GetAttrString(fn.get(), "vm_code"));
  ASSERT_TRUE(vm_code && is_code_object(vm_code.get()));
  EXPECT_EQ(as_code_object(vm_code.get())->code.get(), code.get());

  // Unpickling re-binds the function's own name in its closure.
  EXPECT_FALSE(scope_contains(*scope, "rec"));
  PyRef state = PyRef::borrow(Py_True);
  ASSERT_TRUE(call_method(fn.get(), "__setstate__", state.get()));
  auto bound = scope_lookup(*scope, "rec");
  ASSERT_TRUE(bound);
  PyRef back = to_pyobject(*bound);
  EXPECT_EQ(back.get(), fn.get());
  release_value(registry_.get(), *bound);

  // Clearing (what the collector does with a cycle) leaves a scope that something else holds
  // (here the test) as it is, and empties one the function alone holds but keeps it.
  ASSERT_EQ(Py_TYPE(fn.get())->tp_clear(fn.get()), 0);
  EXPECT_TRUE(scope_contains(*scope, "x"));
  EXPECT_EQ(collector_drop_count(), 0u);
  NativeScope* kept = scope.get();
  scope.reset();
  ASSERT_EQ(Py_TYPE(fn.get())->tp_clear(fn.get()), 0);
  EXPECT_TRUE(scope_bindings(*kept).empty());
  EXPECT_EQ(as_vm_function(fn.get())->scope.get(), kept);
  // What it took (x and rec) waits for a safe point, where it is dropped.
  EXPECT_EQ(collector_drop_count(), 2u);
  drop_collector_values();
  EXPECT_EQ(collector_drop_count(), 0u);
}

}  // namespace
}  // namespace velmor::vm
