// What the collector's clear leaves of ContextBase, Scope and VelmorRuntime, and VelmorRuntime
// reading the switches of an installed PragmaContext at the moment of each read.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "runtime/context/context_base.h"
#include "runtime/context/pragma_switches.h"
#include "runtime/context/scope_object.h"
#include "runtime/context/velmor_runtime.h"

namespace py = pybind11;

namespace velmor::embedding {
namespace {

// Calls the type as Python code would, so construction runs through its normal new and init steps.
py::object make(PyTypeObject* type, py::tuple args = py::tuple()) {
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(type))(*args);
}

// Calls the type's clear slot directly, without a collection, so the object is still referenced
// and can be inspected afterwards. The result is the slot's own return code.
int clear(const py::object& o) { return Py_TYPE(o.ptr())->tp_clear(o.ptr()); }

TEST(CollectorClear, ContextKeepsItsScopeAndGetsFreshDicts) {
  py::object ctx = make(context_base_type_object());
  py::object scope = ctx.attr("locals");
  py::dict old_globals = ctx.attr("globals");
  old_globals["x"] = 1;
  ctx.attr("result") = 5;
  ctx.attr("_registry") = py::dict();
  ctx.attr("nd_mode") = "thread";
  ASSERT_EQ(clear(ctx), 0);
  EXPECT_TRUE(py::object(ctx.attr("locals")).is(scope));
  // old_globals still holds the former dict, so a new one cannot reuse its address and the
  // identity check is meaningful.
  EXPECT_FALSE(py::object(ctx.attr("globals")).is(old_globals));
  EXPECT_EQ(py::len(ctx.attr("globals")), 0u);
  EXPECT_TRUE(ctx.attr("result").is_none());
  EXPECT_TRUE(ctx.attr("_registry").is_none());
  EXPECT_EQ(ctx.attr("nd_mode").cast<std::string>(), "thread");
}

TEST(CollectorClear, ScopeReleasesBindingsAndKeepsItsFrames) {
  py::object scope = make(scope_type_object());
  scope.attr("set")("x", 1);
  scope.attr("push_frame")();
  // The second x shadows the first from an inner frame. Without a clear, popping that frame would
  // bring the value 1 back.
  scope.attr("set")("x", 2);
  ASSERT_EQ(clear(scope), 0);
  EXPECT_EQ(py::len(scope.attr("items")()), 0u);
  EXPECT_EQ(scope.attr("depth")().cast<int>(), 2);
  scope.attr("pop_frame")();  // the emptied shadow list restores nothing
  EXPECT_FALSE(scope.attr("contains")("x").cast<bool>());
}

TEST(CollectorClear, RefusedWhileTheScopeIsInUse) {
  py::object scope = make(scope_type_object());
  scope.attr("set")("x", 1);
  ScopeObject* s = as_scope(scope.ptr());
  // The shared claim stands for a reader in the middle of its work. Clearing must then return -1
  // without setting a Python exception and leave the binding in place, as the count after the
  // release shows.
  ASSERT_TRUE(s->claim.try_shared());
  EXPECT_EQ(clear(scope), -1);
  EXPECT_FALSE(PyErr_Occurred());
  s->claim.release_shared();
  EXPECT_EQ(py::len(scope.attr("items")()), 1u);
}

TEST(CollectorClear, RuntimeForgetsItsContexts) {
  py::object rt = make(velmor_runtime_type_object());
  rt.attr("_set_context")(py::none());
  rt.attr("_add_module")("math");
  ASSERT_EQ(clear(rt), 0);
  EXPECT_EQ(py::len(rt.attr("extensions")), 0u);
  EXPECT_EQ(rt.attr("optimize").cast<int>(), 2);
  EXPECT_EQ(py::len(rt.attr("modules")), 1u);
}

// A stand-in PragmaContext: a Python class whose attributes carry the switches. Kept for the
// process, as the installed access is.
PyObject* fake_pragma_class = nullptr;

PyTypeObject* fake_pragma_type() { return reinterpret_cast<PyTypeObject*>(fake_pragma_class); }

// Failure is reported by the return value, with the Python error restored for the caller, so no
// C++ exception leaves the callback. All five attributes are read before *out is assigned, so a
// failed read leaves it untouched.
bool read_fake_switches(PyObject* pc, PragmaSwitches* out) {
  try {
    py::handle h(pc);
    *out = PragmaSwitches{h.attr("tco_enabled").cast<bool>(), h.attr("optimize_level").cast<int32_t>(),
                          h.attr("debug_mode").cast<bool>(), h.attr("jit_enabled").cast<bool>(),
                          h.attr("cache_enabled").cast<bool>()};
    return true;
  } catch (py::error_already_set& e) {
    e.restore();
    return false;
  }
}

TEST(PragmaSwitches, RuntimeReadsTheContextAtEachRead) {
  py::dict scope;
  py::exec(R"(
class PragmaContext:
    tco_enabled = False
    optimize_level = 3
    debug_mode = True
    jit_enabled = False
    cache_enabled = False
)",
           scope);
  // release() gives up ownership without dropping the reference, so the class outlives the local
  // dict it was defined in.
  fake_pragma_class = py::object(scope["PragmaContext"]).release().ptr();
  install_pragma_context_access(PragmaContextAccess{fake_pragma_type, read_fake_switches});

  py::object pc = py::handle(fake_pragma_class)();
  py::object rt = make(velmor_runtime_type_object(), py::make_tuple(pc));
  EXPECT_EQ(rt.attr("optimize").cast<int>(), 3);
  EXPECT_FALSE(rt.attr("tco").cast<bool>());
  EXPECT_TRUE(rt.attr("debug").cast<bool>());
  // Changed after the runtime was built: reading 1 and not 3 next shows that the runtime keeps no
  // copy of the switch.
  pc.attr("optimize_level") = 1;
  EXPECT_EQ(rt.attr("optimize").cast<int>(), 1);

  py::object other = make(velmor_runtime_type_object());
  other.attr("_set_pragma_context")(pc);
  EXPECT_FALSE(other.attr("cache").cast<bool>());
  // An int is not an instance of the installed class, so the call raises. The earlier context must
  // stay in place, as the jit read below checks.
  EXPECT_THROW(other.attr("_set_pragma_context")(py::int_(1)), py::error_already_set);
  EXPECT_FALSE(other.attr("jit").cast<bool>());  // unchanged by the refused call
}

}  // namespace
}  // namespace velmor::embedding
