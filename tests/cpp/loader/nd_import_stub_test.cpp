// The import loader on a thread-parallel ND callback: while the thread's flag is set, a loader
// handed to a Python callee becomes an NdImportStub, and calling either of them fails with the
// one message; with the flag clear nothing is replaced.
#include <gtest/gtest.h>
#include <pybind11/pybind11.h>

#include <string>

#include "runtime/host/globals_proxy.h"
#include "runtime/loader/import_loader.h"
#include "runtime/value/parallel_callback.h"

namespace velmor::testing {
namespace {

namespace py = pybind11;

const std::string kRefusal(vm::kImportInParallelCallback);

py::module_& loader_classes() {
  static py::module_* module = [] {
    auto* m = new py::module_(py::reinterpret_steal<py::module_>(PyModule_New("nd_stub_test")));
    host::register_globals_proxy(*m);
    loader::register_import_loader(*m);
    loader::register_nd_import_stub(*m);
    return m;
  }();
  return *module;
}

class FlagScope {
 public:
  FlagScope() { vm::set_parallel_callback_flag(true); }
  ~FlagScope() { vm::set_parallel_callback_flag(false); }
};

std::string call_error(py::handle callable) {
  try {
    callable(py::str("math"));
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_RuntimeError));
    return py::str(e.value());
  }
  return "";
}

TEST(NdImportStub, StandsInForTheLoaderOnlyWhileTheFlagIsSet) {
  loader_classes();
  py::object loader = loader::new_import_loader(host::GlobalsRef::make(), py::none(), py::none(), 0);
  vm::PyRef same = vm::substitute_import_loader(vm::PyRef::borrow(loader.ptr()));
  EXPECT_EQ(same.get(), loader.ptr());
  EXPECT_FALSE(vm::import_call_refused(loader.ptr()));

  FlagScope flag;
  EXPECT_TRUE(vm::import_call_refused(loader.ptr()));
  EXPECT_FALSE(vm::import_call_refused(py::str("x").ptr()));
  py::object stub = py::reinterpret_steal<py::object>(vm::substitute_import_loader(vm::PyRef::borrow(loader.ptr())).release());
  ASSERT_NE(stub.ptr(), loader.ptr());
  EXPECT_EQ(py::repr(stub).cast<std::string>(), "<velmor._vorn.ImportLoader unavailable in a thread-parallel ND callback>");
  EXPECT_EQ(py::str(stub).cast<std::string>(), py::repr(stub).cast<std::string>());
  EXPECT_EQ(call_error(stub), kRefusal);
  EXPECT_EQ(call_error(loader), kRefusal);
  py::object other = py::str("not a loader");
  EXPECT_EQ(vm::substitute_import_loader(vm::PyRef::borrow(other.ptr())).get(), other.ptr());
}

}  // namespace
}  // namespace velmor::testing
