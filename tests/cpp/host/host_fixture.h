// Fixture of the host tests: a VM context of its own on the thread (so struct, function and
// enum words have tables), the host's Python classes and the ND/RUNTIME host services
// registered once, and a check that every table slot and cell a test made is gone again.
//
// The runtime module itself is kept out of reach (`velmor._vorn` cannot be imported here): a
// second copy of the runtime in this process would register its classes twice.
#pragma once

#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <Python.h>

#include <memory>
#include <string>

#include "runtime/enums/enum_registry.h"
#include "runtime/frames/function_table.h"
#include "runtime/host/globals_proxy.h"
#include "runtime/pipeline/namespace_services.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/plugin_values.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/vm_context.h"

namespace velmor::testing {

inline pybind11::module_& host_test_module() {
  static pybind11::module_* module = [] {
    auto* m = new pybind11::module_(pybind11::reinterpret_steal<pybind11::module_>(PyModule_New("host_test")));
    host::register_globals_proxy(*m);
    pipeline::install_namespace_services();  // as the module's set-up does
    pybind11::class_<vm::NativePluginObject>(*m, "NativePluginObject");
    pybind11::exec(R"(
import os, sys
sys.modules["velmor._vorn"] = None
src = os.environ.get("VELMOR_SOURCE_DIR")
if src and os.path.join(src, "python") not in sys.path:
    sys.path.insert(0, os.path.join(src, "python"))
)");
    return m;
  }();
  return *module;
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_test_module();
    baseline_ = vm::collect_live_counts();
    scope_ = std::make_unique<vm::VmContextScope>(vm::VmContext{registry_.get(), &functions_, &symbols_, &enums_, {}});
  }
  void TearDown() override {
    scope_.reset();
    if (PyErr_Occurred()) {
      PyErr_Print();
      ADD_FAILURE() << "a Python error was left pending";
    }
    EXPECT_TRUE(vm::collect_live_counts() == baseline_) << "a table slot or cell outlived the test";
  }

  // A new reference to the value of a Python expression (statements may come first, joined
  // with newlines; the last line is the expression).
  static pybind11::object py_eval(const std::string& code) {
    pybind11::dict scope;
    auto cut = code.rfind('\n');
    if (cut != std::string::npos) pybind11::exec(code.substr(0, cut), scope);
    return pybind11::eval(cut == std::string::npos ? code : code.substr(cut + 1), scope);
  }
  // A Value owning its reference; the test releases it.
  static vm::Value value_of(pybind11::handle object) {
    auto v = vm::from_pyobject(object.ptr());
    EXPECT_TRUE(v.has_value());
    return v ? *v : vm::kNil;
  }
  static pybind11::object object_of(vm::Value v) {
    return pybind11::reinterpret_steal<pybind11::object>(vm::to_pyobject(v).release());
  }

  std::shared_ptr<structs::StructRegistry> registry_ = structs::StructRegistry::create();
  vm::FunctionTable functions_;
  enums::EnumSymbolTable symbols_;
  enums::EnumRegistry enums_;
  vm::LiveCounts baseline_{};
  std::unique_ptr<vm::VmContextScope> scope_;
};

}  // namespace velmor::testing
