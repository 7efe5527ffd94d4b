// The call hook of the JIT: hot functions are recorded as function traces, and a compiled
// function (here a hand-written native entry) finishes a call with all-integer arguments.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "core/jit/hot_counter.h"
#include "runtime/frames/function_table.h"
#include "runtime/vm/dispatch_loop.h"
#include "tests/cpp/temp_cache_home.h"
#include "vm_fixture.h"

namespace velmor::vm {
namespace {

using testing::CodeSpec;
using testing::TempCacheHome;
using testing::make_code;
using testing::VmTest;
using Op = OpCode;
using K = jit::TraceOpKind;

class JitCallTest : public VmTest {
 protected:
  // Compiled code and traces go to caches in a directory of these tests; traces compile on the
  // calling thread, so the code is there when the call returns.
  static void SetUpTestSuite() {
    cache_home.emplace("/tmp/velmor_jit_calls_XXXXXX");
    setenv("VELMOR_JIT_BACKGROUND", "0", 1);
  }
  static void TearDownTestSuite() { cache_home.reset(); }
  static inline std::optional<TempCacheHome> cache_home;
  // Function 0: (n) => n * 2.
  std::string add_twice() {
    CodeRef code = make_code({.bytecode = {{Op::LoadLocal, 0}, {Op::LoadConst, 0}, {Op::Mul, 0}, {Op::Return, 0}},
                              .constants = {small_int(2)},
                              .nlocals = 1,
                              .nargs = 1});
    std::string key = jit::code_function_id(*const_cast<CodeObject*>(code.get()));
    machine().functions.add({std::move(code), {}, {}});
    return key;
  }
  // Calls function 0 with each argument in turn and returns the list of the results.
  CodeRef caller(const std::vector<Value>& args) {
    CodeSpec spec;
    spec.constants = {function_value(0)};
    for (std::size_t i = 0; i < args.size(); ++i) {
      spec.constants.push_back(args[i]);
      spec.bytecode.push_back({Op::LoadConst, 0});
      spec.bytecode.push_back({Op::LoadConst, static_cast<uint32_t>(i + 1)});
      spec.bytecode.push_back({Op::Call, 1});
    }
    spec.bytecode.push_back({Op::BuildTuple, static_cast<uint32_t>(args.size())});
    spec.bytecode.push_back({Op::Return, 0});
    return make_code(std::move(spec));
  }
  std::string run_text(CodeRef code) {
    RunResult r = call(std::move(code));
    if (!r) return "error";
    PyRef obj = to_pyobject(*r);
    release_value(nullptr, *r);
    PyRef text = PyRef::steal(PyObject_Repr(obj.get()));
    return PyUnicode_AsUTF8(text.get());
  }
};

TEST_F(JitCallTest, AHotFunctionIsRecordedAsAFunctionTrace) {
  const std::string key = add_twice();
  enable_jit(machine(), 2);
  EXPECT_EQ(run_text(caller({small_int(1), small_int(2), small_int(3)})), "(2, 4, 6)");
  EXPECT_FALSE(machine().hooks.jit_recording);
  EXPECT_FALSE(machine().traced_function_key);
  // The trace compiled: the key is no longer hot but compiled.
  EXPECT_TRUE(machine().hot_detector.is_compiled(key));
  std::lock_guard lock(machine().jit_mutex);
  ASSERT_TRUE(machine().jit && machine().jit->last_trace);
  EXPECT_NE(machine().jit->find_compiled_function(key), nullptr);
  const jit::Trace& t = *machine().jit->last_trace;
  EXPECT_EQ(t.kind, jit::TraceKind::Function);
  EXPECT_EQ(t.func_id, key);
  EXPECT_EQ(t.num_params, 1u);
  EXPECT_EQ(t.iterations, 1u);
  EXPECT_EQ(t.ops, (std::vector<jit::TraceOp>{jit::TraceOp::with_arg(K::GuardInt, 0), jit::TraceOp::with_arg(K::LoadLocal, 0),
                                              jit::TraceOp::const_int(2), jit::TraceOp::of(K::MulInt),
                                              jit::TraceOp::of(K::Exit)}));
  EXPECT_EQ(t.pcs, (std::vector<uint64_t>{0, 0, 1, 2, 3}));
}

TEST_F(JitCallTest, WithTheJitOffNothingIsCounted) {
  add_twice();
  EXPECT_EQ(run_text(caller({small_int(1), small_int(2), small_int(3)})), "(2, 4, 6)");
  EXPECT_EQ(machine().hot_detector.tracked(), 0u);
}

// Stands in for generated code: 100 times the argument, a failed check for 4.
int64_t hundredfold(uint64_t* slots, int32_t depth) {
  EXPECT_EQ(depth, 0);
  const int64_t n = static_cast<int64_t>(slots[0]);
  if (n == 4) return -1;
  return static_cast<int64_t>(small_int(n * 100).bits);
}

TEST_F(JitCallTest, ACompiledFunctionFinishesCallsWithIntegerArguments) {
  const std::string key = add_twice();
  enable_jit(machine(), 1000);
  {
    std::lock_guard lock(machine().jit_mutex);
    machine().jit->set_compiled_function(key, jit::CompiledFunction{&hundredfold, 0, {}, {}, {}});
  }
  machine().hot_detector.mark_compiled(key);
  // -5 reaches the entry unboxed; 4 fails its check and 1.5 is no integer: both run interpreted.
  EXPECT_EQ(run_text(caller({small_int(3), small_int(-5), small_int(4), value_from_float(1.5)})),
            "(300, -500, 8, 3.0)");
}

TEST_F(JitCallTest, ScopeGuardsOfACompiledFunctionMustStillHold) {
  const std::string key = add_twice();
  enable_jit(machine(), 1000);
  {
    std::lock_guard lock(machine().jit_mutex);
    machine().jit->set_compiled_function(key, jit::CompiledFunction{&hundredfold, 1, {{"k", 7, 1}}, {}, {}});
  }
  machine().hot_detector.mark_compiled(key);
  EXPECT_EQ(run_text(caller({small_int(3)})), "(6,)");  // k unbound: interpreted
  machine().globals.insert({"k", small_int(7)});
  EXPECT_EQ(run_text(caller({small_int(3)})), "(300,)");
  machine().globals["k"] = small_int(8);
  EXPECT_EQ(run_text(caller({small_int(3)})), "(6,)");
}

}  // namespace
}  // namespace velmor::vm
