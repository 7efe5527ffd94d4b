// The standalone host's builtins: what a fresh host binds and in which order, the builtin-name
// set, and the operations that count, restrict and prune the builtins or annotate META.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_fixture.h"
#include "runtime/host/host_services.h"
#include "runtime/host/vm_host.h"
#include "runtime/value/py_error_mapping.h"

namespace velmor::testing {
namespace {

namespace py = pybind11;
using host::VMHost;

// The value of a Python expression, or its exception as a result (as a real neighbour does).
host::PyResult eval_ref(const char* code) {
  vm::PyRef scope = vm::PyRef::steal(PyDict_New());
  vm::PyRef result = vm::PyRef::steal(PyRun_String(code, Py_eval_input, scope.get(), scope.get()));
  if (!result) return tl::unexpected(vm::PyError::fetch());
  return result;
}

// Stand-ins for the neighbours that provide META, ND, RUNTIME, import and the native
// freeze/thaw, so that every binding of the table can be observed.
class VmHostTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    saved_ = host::host_services();
    host::HostServices& s = host::host_services();
    s.make_velmor_meta = [] { return eval_ref("__import__('types').SimpleNamespace()"); };
    s.build_nd = [] { return eval_ref("__import__('types').SimpleNamespace(kind='ND')"); };
    s.build_runtime = [] { return eval_ref("__import__('types').SimpleNamespace(kind='RUNTIME')"); };
    s.new_import_loader = [](const host::GlobalsRef&, PyObject*, PyObject* vlm_loader, uint64_t) -> host::PyResult {
      py::object ns = py::module_::import("types").attr("SimpleNamespace")();
      ns.attr("vlm_loader") = py::reinterpret_borrow<py::object>(vlm_loader);
      return vm::PyRef::steal(ns.release().ptr());
    };
    s.native_freeze = [] { return eval_ref("lambda v: ('frozen', v)"); };
    s.native_thaw = [] { return eval_ref("lambda b: b[1]"); };
  }
  void TearDown() override {
    host::host_services() = saved_;
    HostTest::TearDown();
  }

  std::unique_ptr<VMHost> build() {
    auto host = host::build_host_builtins(nullptr, 0);
    if (!host) {
      std::move(host.error()).restore();
      PyErr_Print();
      ADD_FAILURE() << "host construction failed";
      return nullptr;
    }
    return std::move(*host);
  }

  // The import loader (through the .vlm loader's proxy) and the map keep each other alive;
  // the owner of a host breaks that by emptying the map, as here.
  static void drain(VMHost& h) {
    auto entries = h.globals->write().take_all();
    for (auto& [name, value] : entries.values_container()) vm::release_value(value);
  }

  static std::vector<std::string> names(const VMHost& h) {
    std::vector<std::string> out;
    for (const auto& [name, value] : h.globals->read()) out.push_back(name);
    return out;
  }

  host::HostServices saved_;
};

// `with_services`: the services of the subsystems not built yet (META, import, native
// freeze/thaw) are installed; ND and RUNTIME always are.
std::vector<std::string> expected_bindings(bool with_services) {
  std::vector<std::string> out(host::kPythonBuiltinNames.begin(), host::kPythonBuiltinNames.end());
  out.insert(out.end(), {"True", "False", "None", "jit", "pure"});
  if (with_services) out.insert(out.end(), {"freeze", "thaw"});
  out.insert(out.end(), {"fold", "reduce", "concat", "__velmor_spread_list", "__velmor_spread_tuple",
                         "__velmor_spread_set", "__velmor_spread_dict"});
  if (with_services) out.push_back("META");
  out.insert(out.end(), {"ND", "RUNTIME"});
  if (with_services) out.push_back("import");
  return out;
}

TEST_F(VmHostTest, FreshHostBindsTheTableInOrder) {
  auto h = build();
  ASSERT_TRUE(h);
  EXPECT_EQ(names(*h), expected_bindings(true));
  EXPECT_EQ(h->host_builtin_names.size(), expected_bindings(true).size() - 7);
  for (std::string_view excluded : host::kNonBuiltinBindings) EXPECT_FALSE(h->host_builtin_names.contains(excluded));
  EXPECT_TRUE(h->host_builtin_names.contains("import"));
  EXPECT_TRUE(h->host_builtin_names.contains("print"));
  EXPECT_EQ(host::count_host_builtins(*h), h->host_builtin_names.size());

  auto read = [&](const char* name) { return object_of(*h->globals->read().lookup(name)); };
  EXPECT_TRUE(read("jit").is(read("pure")));
  EXPECT_TRUE(read("True").is(py::bool_(true)));
  EXPECT_TRUE(read("print").is(py::module_::import("builtins").attr("print")));
  EXPECT_TRUE(read("META").attr("main").cast<bool>());
  EXPECT_EQ(read("freeze")(1).cast<py::tuple>()[0].cast<std::string>(), "frozen");
  // The loader handed to `import` runs .vlm modules through velmor.loader.
  EXPECT_TRUE(PyCallable_Check(read("import").attr("vlm_loader").ptr()));
  EXPECT_EQ(h->nd_mode, host::NdMode::Sequential);
  EXPECT_EQ(h->nd_workers, 0u);
  EXPECT_TRUE(h->nd_memoize);
  drain(*h);
}

TEST_F(VmHostTest, MissingNeighboursLeaveTheirNamesOut) {
  host::HostServices& s = host::host_services();
  s.make_velmor_meta = nullptr;
  s.new_import_loader = nullptr;
  s.native_freeze = nullptr;
  s.native_thaw = nullptr;
  auto h = build();
  ASSERT_TRUE(h);
  EXPECT_EQ(names(*h), expected_bindings(false));
  EXPECT_FALSE(h->import_loader);
  drain(*h);
}

// ND and RUNTIME are no optional neighbours: a host without their builders does not start.
TEST_F(VmHostTest, MissingNamespaceBuilderEndsConstruction) {
  for (auto clear : {+[](host::HostServices& s) { s.build_nd = nullptr; },
                     +[](host::HostServices& s) { s.build_runtime = nullptr; }}) {
    host::HostServices& s = host::host_services();
    s = saved_;
    clear(s);
    auto built = host::build_host_builtins(nullptr, 0);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().matches(PyExc_RuntimeError));
    const std::string text = vm::pyerr_display(built.error());
    EXPECT_NE(text.find("is not installed"), std::string::npos) << text;
  }
}

TEST_F(VmHostTest, FailingNeighbourEndsConstruction) {
  host::host_services().build_runtime = [] { return eval_ref("1/0"); };
  {
    auto built = host::build_host_builtins(nullptr, 0);
    ASSERT_FALSE(built);
    EXPECT_TRUE(built.error().matches(PyExc_ZeroDivisionError));
  }
  // Everything bound before the failure went with the map (checked by the fixture).
}

TEST_F(VmHostTest, RestrictKeepsNonBuiltinsUserBindingsAndOrder) {
  auto h = build();
  ASSERT_TRUE(h);
  h->globals->write().bind("user", vm::small_int(7));
  host::NameSet allowed{"print", "len"};
  std::vector<vm::Value> removed = host::restrict_host_builtins(*h, allowed);
  EXPECT_EQ(removed.size(), h->host_builtin_names.size() - 2);
  for (vm::Value v : removed) vm::release_value(v);
  EXPECT_EQ(names(*h), (std::vector<std::string>{"len", "print", "True", "False", "None", "__velmor_spread_list",
                                                 "__velmor_spread_tuple", "__velmor_spread_set",
                                                 "__velmor_spread_dict", "user"}));
  EXPECT_EQ(host::count_host_builtins(*h), 2u);

  removed = host::restrict_host_builtins(*h, {});  // an empty set removes every builtin
  EXPECT_EQ(removed.size(), 2u);
  for (vm::Value v : removed) vm::release_value(v);
  EXPECT_EQ(host::count_host_builtins(*h), 0u);
  EXPECT_EQ(names(*h).size(), 8u);
  drain(*h);
}

TEST_F(VmHostTest, PruneFollowsTheContextsMembershipTest) {
  auto h = build();
  ASSERT_TRUE(h);
  std::size_t before = host::count_host_builtins(*h);

  py::object failing = py_eval(
      "class G:\n    def __contains__(self, k): raise LookupError('no')\n"
      "__import__('types').SimpleNamespace(globals=G())");
  auto refused = host::prune_host_builtins_to_context(*h, failing.ptr());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().matches(PyExc_LookupError));
  EXPECT_EQ(host::count_host_builtins(*h), before);  // nothing removed

  py::object no_globals = py_eval("object()");
  auto missing = host::prune_host_builtins_to_context(*h, no_globals.ptr());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().matches(PyExc_AttributeError));

  py::object context = py_eval(
      "import builtins\n"
      "__import__('types').SimpleNamespace(globals={n: 1 for n in dir(builtins) if n != 'print'})");
  auto pruned = host::prune_host_builtins_to_context(*h, context.ptr());
  ASSERT_TRUE(pruned);
  // Everything the Python builtins module lacks (jit, fold, META, import, ...) goes too.
  bool print_removed = false;
  for (vm::Value v : *pruned) {
    print_removed |= object_of(v).is(py::module_::import("builtins").attr("print"));
    vm::release_value(v);
  }
  EXPECT_TRUE(print_removed);
  EXPECT_FALSE(h->globals->read().contains("print"));
  EXPECT_FALSE(h->globals->read().contains("fold"));
  EXPECT_TRUE(h->globals->read().contains("len"));
  EXPECT_EQ(host::count_host_builtins(*h), host::kPythonBuiltinNames.size() - 1);
  drain(*h);
}

TEST_F(VmHostTest, SetMetaFileSetsTheAttributeOrDoesNothing) {
  auto h = build();
  ASSERT_TRUE(h);
  ASSERT_TRUE(host::set_meta_file(*h, "/tmp/x.vlm"));
  EXPECT_EQ(object_of(*h->globals->read().lookup("META")).attr("file").cast<std::string>(), "/tmp/x.vlm");

  auto removed = h->globals->write().remove("META");
  vm::release_value(*removed);
  EXPECT_TRUE(host::set_meta_file(*h, "/tmp/y.vlm"));
  drain(*h);
}

}  // namespace
}  // namespace velmor::testing
