// Calls, unwinding and closures of compiled Velmor programs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../vm/vm_fixture.h"
#include "compiled_program.h"
#include "engine/cells/live_counters.h"
#include "runtime/vm/calls/call_instructions.h"
#include "runtime/vm/calls/closure_sweep.h"
#include "runtime/vm/calls/function_creation.h"
#include "runtime/vm/vm_error_records.h"

namespace velmor::testing {
namespace {

class CompiledCallsTest : public VmTest {
 protected:
  // The exception classes the programs name, bound as a script host binds them.
  void SetUp() override {
    VmTest::SetUp();
    for (const char* name : {"KeyError", "ValueError", "LookupError", "RecursionError"}) {
      auto word = vm::from_pyobject(PyDict_GetItemString(PyEval_GetBuiltins(), name));
      ASSERT_TRUE(word);
      if (auto old = host_->globals->write().bind(name, *word)) release(*old);
    }
  }
  // Module-level functions live in the host's globals, in a cycle through their scopes' parent
  // link; the owner of a globals map breaks it by emptying the map.
  void TearDown() override {
    if (host_ && host_->globals) {
      host::Globals::Map globals = host_->globals->write().take_all();
      for (auto& [name, v] : globals) release(v);
    }
    VmTest::TearDown();
  }

  vm::RunResult run(const char* source) {
    vm::CodeRef code = compile_source(source);
    if (!code) return tl::unexpected(vm::VMError::runtime_error("not compiled"));
    return call(std::move(code));
  }

  // Restores the process-wide limit whatever the test does.
  struct DepthLimit {
    explicit DepthLimit(uint64_t limit) : saved(vm::call_depth_limit()) { vm::set_call_depth_limit(limit); }
    ~DepthLimit() { vm::set_call_depth_limit(saved); }
    uint64_t saved;
  };
};

template <class Record>
std::vector<std::string> record_names(const std::vector<Record>& records) {
  std::vector<std::string> names;
  for (const Record& r : records) names.emplace_back(r.name);
  return names;
}

TEST_F(CompiledCallsTest, AMillionNestedTailCallsRunInConstantFrameDepth) {
  DepthLimit limit(8);
  vm::RunResult r = run(
      "count = (n, acc) => { if n < 1 { acc } else { count(n - 1, acc + 1) } }\n"
      "count(1000000, 0)\n");
  ASSERT_TRUE(r) << vm::fmt_vm_error(r.error());
  EXPECT_EQ(*r, vm::small_int(1000000));
  EXPECT_TRUE(machine().frames.empty());
}

TEST_F(CompiledCallsTest, TheCallDepthLimitRaisesRecursionErrorAndReleasesEveryFrame) {
  DepthLimit limit(200);
  vm::RunResult r = run("down = (n) => { 1 + down(n + 1) }\ndown(0)\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vm::VMErrorKind::RecursionError);
  EXPECT_EQ(r.error().text(), "maximum recursion depth exceeded");
  EXPECT_TRUE(machine().frames.empty());
  ASSERT_TRUE(machine().last_error);
  EXPECT_EQ(machine().last_error->error_type, "RecursionError");
  EXPECT_EQ(machine().last_error->call_stack.size(), 200u);

  // The limit is a catchable error: the program can recover and go on calling.
  r = run(
      "down = (n) => { 1 + down(n + 1) }\n"
      "ok = (n) => { n * 2 }\n"
      "try { down(0) } except { RecursionError => { ok(21) } }\n");
  ASSERT_TRUE(r) << vm::fmt_vm_error(r.error());
  EXPECT_EQ(*r, vm::small_int(42));
}

TEST_F(CompiledCallsTest, UnwindingCutsTheCallStackBackToTheFrameThatCaught) {
  // g's record goes with g when f catches its error; the error context of the later failure
  // lists exactly the frames that were running then.
  vm::RunResult r = run(
      "g = () => { raise KeyError(\"first\") }\n"
      "h = () => { raise ValueError(\"second\") }\n"
      "f = () => {\n"
      "  try { g() } except { KeyError => { 0 } }\n"
      "  h()\n"
      "  0\n"
      "}\n"
      "f()\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), vm::VMErrorKind::ValueError);
  ASSERT_TRUE(machine().last_error);
  EXPECT_EQ(record_names(machine().last_error->call_stack), (std::vector<std::string>{"f", "h"}));
}

TEST_F(CompiledCallsTest, LeavingAnExceptHandlerEarlyClearsTheCaughtException) {
  const char* cases[] = {
      "for i in range(3) { try { raise KeyError(\"k\") } except { _ => { break } } }\nraise\n",
      "for i in range(3) { try { raise KeyError(\"k\") } except { _ => { continue } } }\nraise\n",
      "for i in range(3) { try { raise KeyError(\"k\") } except { _ => { break } } finally { 0 } }\nraise\n",
  };
  for (const char* source : cases) {
    vm::RunResult r = run(source);
    ASSERT_FALSE(r) << source;
    EXPECT_EQ(vm::fmt_vm_error(r.error()), "no active exception to re-raise") << source;
  }
}

TEST_F(CompiledCallsTest, ExceptionsReachHandlersAcrossFramesAndFinallyBlocksRunOnTheWay) {
  vm::PyRef log = vm::PyRef::steal(PyList_New(0));
  vm::PyRef note = vm::PyRef::steal(PyObject_GetAttrString(log.get(), "append"));
  auto note_word = vm::from_pyobject(note.get());
  ASSERT_TRUE(note_word);
  if (auto old = host_->globals->write().bind("note", *note_word)) release(*old);

  vm::RunResult r = run(
      "inner = () => { try { raise KeyError(\"m\") } finally { note(\"inner finally\") } }\n"
      "middle = () => { inner()\n note(\"not reached\") }\n"
      "outer = () => { try { middle() } except { LookupError => { \"caught\" } } }\n"
      "outer()\n");
  ASSERT_TRUE(r) << vm::fmt_vm_error(r.error());
  vm::PyRef result = vm::to_pyobject(*r);
  release(*r);
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(result.get())), "caught");
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(vm::PyRef::steal(PyObject_Repr(log.get())).get())), "['inner finally']");
  EXPECT_TRUE(machine().frames.empty());
  EXPECT_TRUE(machine().call_stack.empty());
}

TEST_F(CompiledCallsTest, ACallInHandlerScopeIsNoTailCall) {
  // A tail call would leave the handlers of f behind, and g's error would escape them.
  vm::RunResult r = run(
      "g = () => { raise KeyError(\"k\") }\n"
      "f = () => { try { return g() } except { _ => { \"caught\" } } }\n"
      "h = () => { try { g() } except { _ => { \"caught too\" } } }\n"
      "[f(), h()]\n");
  ASSERT_TRUE(r) << vm::fmt_vm_error(r.error());
  vm::PyRef pair = vm::to_pyobject(*r);
  release(*r);
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(vm::PyRef::steal(PyObject_Repr(pair.get())).get())),
            "['caught', 'caught too']");
}

TEST_F(CompiledCallsTest, MutuallyRecursiveLocalClosuresAreFreedAtTheSweep) {
  vm::RunResult r = run(
      "parity = (k) => {\n"
      "  even = (n) => { if n == 0 { True } else { odd(n - 1) } }\n"
      "  odd = (n) => { if n == 0 { False } else { even(n - 1) } }\n"
      "  even(k)\n"
      "}\n"
      "[parity(10), parity(7)]\n");
  ASSERT_TRUE(r) << vm::fmt_vm_error(r.error());
  vm::PyRef pair = vm::to_pyobject(*r);
  EXPECT_EQ(std::string(PyUnicode_AsUTF8(vm::PyRef::steal(PyObject_Repr(pair.get())).get())), "[True, False]");
  release(*r);
  // Each call of parity left an even/odd pair holding each other, which reference counting
  // alone never frees; the sweep does, and keeps nothing on the list.
  const uint64_t after_run = live_func_slot_count.load();
  vm::sweep_escaped_closures(machine());
  EXPECT_EQ(live_func_slot_count.load(), after_run - 4);
  EXPECT_TRUE(machine().escaped_closures.closures.empty());
}

}  // namespace
}  // namespace velmor::testing
