// A VM per test, code objects built by hand, and a standalone host with its own globals; the
// test checks at the end that every table slot and cell it made is gone again.
#pragma once

#include <gtest/gtest.h>

#include <Python.h>

#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/code/code_object.h"
#include "runtime/host/vm_host.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/execution.h"
#include "runtime/vm/vm.h"

namespace velmor::testing {

struct CodeSpec {
  std::vector<vm::Instruction> bytecode;
  std::vector<vm::Value> constants{};  // owned words, moved into the code
  std::vector<std::string> names{};
  uint64_t nlocals = 0;
  uint64_t nargs = 0;
  std::vector<std::pair<std::string, uint64_t>> slots{};
  std::vector<uint32_t> line_table{};
};

inline vm::CodeRef make_code(CodeSpec spec) {
  vm::CodeObject code;
  code.bytecode = std::move(spec.bytecode);
  for (vm::Value v : spec.constants) code.constants.push_back(vm::CodeObject::Constant::adopt(v));
  code.names = std::move(spec.names);
  code.nlocals = spec.nlocals;
  code.nargs = spec.nargs;
  for (auto& [name, slot] : spec.slots) code.slotmap.emplace(name, slot);
  code.line_table = std::move(spec.line_table);
  return vm::make_arc<vm::CodeObject>(std::move(code));
}

class VmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    baseline_ = vm::collect_live_counts();
    machine_ = std::make_unique<vm::VM>();
    auto built = host::host_around_globals(host::GlobalsRef::make());
    ASSERT_TRUE(built);
    host_ = std::move(*built);
  }
  void TearDown() override {
    host_.reset();
    machine_.reset();
    EXPECT_EQ(vm::collect_live_counts(), baseline_) << "a table slot or cell outlived the test";
  }

  vm::VM& machine() { return *machine_; }
  host::HostHandle host() { return host_->handle(); }

  // A handle word owning a new reference to the evaluated Python expression.
  static vm::Value py_value(const char* expression) {
    vm::PyRef globals = vm::PyRef::steal(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    vm::PyRef r = vm::PyRef::steal(PyRun_String(expression, Py_eval_input, globals.get(), globals.get()));
    if (!r) PyErr_Print();
    auto v = vm::from_pyobject(r.get());
    return v ? *v : vm::kNil;
  }

  vm::RunResult call(vm::CodeRef code, std::vector<vm::Value> args = {}) {
    return vm::call_code(machine(), std::move(code), args, host(), nullptr);
  }
  vm::RunResult execute(vm::CodeRef code) { return vm::execute_code(machine(), std::move(code), {}, nullptr); }

  // The value a global of the standalone host holds (borrowed), if bound.
  std::optional<vm::Value> host_global(std::string_view name) { return host_->globals->read().lookup(name); }

  void release(vm::Value v) { vm::release_vm_value(machine(), v); }

  std::unique_ptr<vm::VM> machine_;
  std::unique_ptr<host::VMHost> host_;
  vm::LiveCounts baseline_{};
};

}  // namespace velmor::testing
