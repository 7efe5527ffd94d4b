// A VM context for value tests: the thread gets its own symbol table, enum registry, struct
// registry and function table for the duration of a test, and the test can check that every
// table slot and cell it made is gone again.
#pragma once

#include <gtest/gtest.h>

#include <Python.h>

#include <memory>
#include <ostream>
#include <string>

#include "runtime/enums/enum_registry.h"
#include "runtime/frames/function_table.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/vm_context.h"

namespace velmor::vm {
inline std::ostream& operator<<(std::ostream& os, const LiveCounts& c) {
  return os << "(" << c.occupied_slots << ", " << c.handle_refs << ", " << c.bigints << ", " << c.complexes
            << ", " << c.struct_slots << ", " << c.func_slots << ")";
}
}  // namespace velmor::vm

namespace velmor::testing {

// A value's repr() as text, "<error>" when it raises.
inline std::string repr(PyObject* o) {
  vm::PyRef r = vm::PyRef::steal(PyObject_Repr(o));
  return r ? PyUnicode_AsUTF8(r.get()) : "<error>";
}

class VmContextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = vm::collect_live_counts();
    scope_ = std::make_unique<vm::VmContextScope>(
        vm::VmContext{registry_.get(), &functions_, &symbols_, &enums_, {}});
  }
  void TearDown() override {
    scope_.reset();
    EXPECT_EQ(vm::collect_live_counts(), baseline_) << "a table slot or cell outlived the test";
  }

  // A new reference made from Python source (an expression).
  static vm::PyRef eval(const char* expression) {
    vm::PyRef globals = vm::PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    vm::PyRef r = vm::PyRef::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
    if (!r) PyErr_Print();
    return r;
  }

  std::shared_ptr<structs::StructRegistry> registry_ = structs::StructRegistry::create();
  vm::FunctionTable functions_;
  enums::EnumSymbolTable symbols_;
  enums::EnumRegistry enums_;
  vm::LiveCounts baseline_{};
  std::unique_ptr<vm::VmContextScope> scope_;
};

}  // namespace velmor::testing
