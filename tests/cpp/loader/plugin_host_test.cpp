// The plugin host against the fixture plugins built with the tests (tests/plugins): the load
// sequence and its exact messages, registration, the host's value builders, and object handles
// dropped exactly once however many references shared them.
#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "engine/plugin/host_builders.h"
#include "engine/plugin/plugin_registry.h"
#include "engine/pure_cells.h"
#include "runtime/plugin/native_plugin.h"
#include "tests/cpp/loader/plugin_classes.h"

namespace velmor::testing {
namespace {

namespace fs = std::filesystem;
namespace py = pybind11;

// An unset variable becomes an empty string, since a std::string must not be built from a null
// pointer.
std::string plugin_dir() {
  const char* dir = std::getenv("VELMOR_TEST_PLUGIN_DIR");
  return dir ? dir : "";
}

std::string plugin_path(const std::string& target) { return plugin_dir() + "/libvelmor_" + target + ".so"; }

// Success gives an empty string, so comparing the result with an expected message also fails when
// the load unexpectedly succeeds.
std::string load_error(engine::PluginRegistry& registry, const std::string& path, const std::string& target) {
  auto loaded = registry.load_native_plugin(path, target);
  return loaded ? "" : engine::fmt_pure_vm_error(loaded.error());
}

TEST(PluginHost, LoadSequenceMessages) {
  ASSERT_FALSE(plugin_dir().empty());
  engine::PluginRegistry registry;
  EXPECT_EQ(load_error(registry, plugin_path("badmagic"), "badmagic"),
            "plugin 'badmagic': invalid ABI magic 0x12345678 (expected 0x564c5054)");
  EXPECT_EQ(load_error(registry, plugin_path("badversion"), "badversion"), "plugin 'badversion': ABI version 5 (expected 6)");
  EXPECT_EQ(load_error(registry, plugin_path("mismatch"), "mismatch"),
            "plugin module name 'other' does not match import spec 'mismatch'");
  EXPECT_EQ(load_error(registry, plugin_path("badattr"), "badattr"),
            "plugin 'badattr': attr 'NAME' is a non-scalar value without the host-builder flag");
  EXPECT_EQ(load_error(registry, plugin_dir() + "/libvelmor_none.so", "none"),
            "cannot resolve plugin path '" + plugin_dir() + "/libvelmor_none.so': No such file or directory (os error 2)");
  // Failed loads leave nothing registered: the same files load again and fail the same way.
  EXPECT_EQ(load_error(registry, plugin_path("badmagic"), "badmagic"),
            "plugin 'badmagic': invalid ABI magic 0x12345678 (expected 0x564c5054)");
  // The mismatch fixture calls itself "other", so this key would exist if its functions had been
  // registered before the name check failed.
  EXPECT_EQ(registry.plugin_function("__plugin::other::add"), nullptr);

  auto loaded = registry.load_native_plugin(plugin_path("fixture"), "fixture");
  ASSERT_TRUE(loaded);
  std::vector<std::string> names;
  for (const auto& [name, word] : loaded->exports) names.push_back(name);
  // Attributes in descriptor order, then the functions; "count" is both and stays a function.
  EXPECT_EQ(names[0], "VERSION");
  EXPECT_EQ(names[3], "count");
  // The clash keeps the attribute's place in the order but takes the function's value, a string of
  // the form "__plugin::module::function".
  EXPECT_EQ(loaded->exports.at("count").get().as_str()->text, "__plugin::fixture::count");
  EXPECT_NE(registry.plugin_function("__plugin::fixture::add"), nullptr);
  ASSERT_TRUE(registry.plugin_object_hooks("fixture"));

  // The same canonical file under another target is refused before its name is checked.
  const fs::path link = fs::temp_directory_path() / ("libvelmor_fixture2_" + std::to_string(::getpid()) + ".so");
  // A link left by an earlier run with the same process id would make create_symlink throw.
  fs::remove(link);
  fs::create_symlink(plugin_path("fixture"), link);
  // The link has a new name but resolves to the file already loaded, and the message carries the
  // requested target rather than the name it was first loaded under.
  EXPECT_EQ(load_error(registry, link.string(), "fixture2"), "plugin 'fixture2' already loaded");
  fs::remove(link);
}

TEST(PluginHost, Builders) {
  const engine::HostBuilders* b = engine::host_builders();
  // The builders take unsigned bytes with an explicit length, so each call below must pass the
  // exact byte count; " -17 " is five with its spaces.
  auto text = [](const char* s) { return reinterpret_cast<const uint8_t*>(s); };
  EXPECT_EQ(b->make_int_from_decimal(text(" -17 "), 5), engine::pure_small_int(-17).bits);
  // Text that is not a number gives zero instead of an error, as do empty and null input.
  EXPECT_EQ(b->make_int_from_decimal(text("12x"), 3), engine::pure_small_int(0).bits);
  EXPECT_EQ(b->make_int_from_decimal(text(""), 0), engine::pure_small_int(0).bits);
  EXPECT_EQ(b->make_int_from_decimal(nullptr, 4), engine::pure_small_int(0).bits);
  // An underscore is accepted between digits but not in front of them.
  EXPECT_EQ(b->make_int_from_decimal(text("1_000"), 5), engine::pure_small_int(1000).bits);
  EXPECT_EQ(b->make_int_from_decimal(text("_1"), 2), engine::pure_small_int(0).bits);
  // 70368744177664 is 2 to the power 46, the first positive value too large for a small int; one
  // less still fits. Adopting the returned bits makes the PureRef the owner, which releases the
  // big integer at the end of the test.
  engine::PureRef big = engine::PureRef::adopt(engine::PureValue{b->make_int_from_decimal(text("70368744177664"), 14)});
  EXPECT_EQ(big.get().tag(), engine::PureTag::BigInt);
  engine::PureRef top = engine::PureRef::adopt(engine::PureValue{b->make_int_from_decimal(text("70368744177663"), 14)});
  EXPECT_EQ(top.get().bits, engine::pure_small_int(70368744177663).bits);

  // The literal is split because a hex escape would otherwise take the "b" as another digit.
  engine::PureRef lossy = engine::PureRef::adopt(engine::PureValue{b->make_str(text("a\xff" "b"), 3)});
  // The invalid byte 0xFF is replaced by U+FFFD, which is three bytes in UTF-8.
  EXPECT_EQ(lossy.get().as_str()->text, "a\xEF\xBF\xBD" "b");
  // A null item pointer still yields a list, even with a count of five.
  engine::PureRef empty = engine::PureRef::adopt(engine::PureValue{b->make_list(nullptr, 5)});
  EXPECT_EQ(empty.get().tag(), engine::PureTag::List);
}

class PluginObjects : public ::testing::Test {
 protected:
  // The classes have to be registered before an import can hand their instances to Python, and the
  // variable makes the import look in the fixture directory.
  void SetUp() override {
    plugin_classes();
    ::setenv("VELMOR_STDLIB_PATH", plugin_dir().c_str(), 1);
  }
};

TEST_F(PluginObjects, ImportBuildsTheNamespaceAndDropsEachObjectOnce) {
  engine::PluginRegistry registry;
  py::object space = plugin::import_native_plugin(registry, "http");
  EXPECT_EQ(py::repr(space.attr("add")).cast<std::string>(), "<native plugin fn 'add'>");
  EXPECT_EQ(space.attr("VERSION").cast<int>(), 3);
  EXPECT_EQ(space.attr("NAME").cast<std::string>(), "http");
  EXPECT_EQ(space.attr("RATIO").cast<double>(), 2.5);
  EXPECT_EQ(py::repr(space.attr("count")).cast<std::string>(), "<native plugin fn 'count'>");

  py::object drops = space.attr("drops");
  // The drop count is compared with this starting value, so the test does not depend on it being
  // zero.
  const int before = drops().cast<int>();
  {
    py::object first = space.attr("make")(42);
    // This is a second reference to the same Python object, not a second plugin object, so it must
    // not add a drop.
    py::object again = first;
    py::object size = first.attr("size");
    // The fixture's size is twice the value, 2 * 42 = 84, and scaled(3) below gives 42 * 3 = 126.
    EXPECT_EQ(size.cast<int>(), 84);
    py::object method = first.attr("scaled");
    EXPECT_EQ(py::repr(method).cast<std::string>(), "<native plugin method 'scaled'>");
    EXPECT_EQ(method(3).cast<int>(), 126);
    first = py::none();
    EXPECT_EQ(drops().cast<int>(), before);  // the bound method still holds the object
    method = py::none();
    // "again" is still in scope and keeps the object alive; leaving the block releases the last
    // reference.
    EXPECT_EQ(drops().cast<int>(), before);
  }
  EXPECT_EQ(drops().cast<int>(), before + 1);
  // The dropped object is identified by the value it was made with.
  EXPECT_EQ(space.attr("last_drop")().cast<int>(), 42);

  try {
    plugin::import_native_plugin(registry, "http");
    ADD_FAILURE() << "a second load of the same file must fail";
  } catch (py::error_already_set& e) {
    EXPECT_TRUE(e.matches(PyExc_RuntimeError));
    EXPECT_EQ(std::string(py::str(e.value())), "plugin 'http' already loaded");
  }
}

TEST_F(PluginObjects, MissingAndBrokenPluginsRaise) {
  // One registry serves all the rows, so a failed import must not disturb the next one.
  engine::PluginRegistry registry;
  struct Case {
    const char* target;
    // The kind separates a file that was not found from one that was found but refused:
    // FileNotFoundError for the first, RuntimeError for the others.
    PyObject* kind;
    std::string message;
  } cases[] = {
      {"absent", PyExc_FileNotFoundError,
       "native plugin 'libvelmor_absent.so' not found (looked in $VELMOR_STDLIB_PATH and the velmor package directory)"},
      {"badmagic", PyExc_RuntimeError, "plugin 'badmagic': invalid ABI magic 0x12345678 (expected 0x564c5054)"},
      {"badversion", PyExc_RuntimeError, "plugin 'badversion': ABI version 5 (expected 6)"},
      {"mismatch", PyExc_RuntimeError, "plugin module name 'other' does not match import spec 'mismatch'"},
  };
  for (const Case& c : cases) {
    try {
      plugin::import_native_plugin(registry, c.target);
      // Reached only when the import did not throw; the failure is non-fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << c.target << " imported";
    } catch (py::error_already_set& e) {
      EXPECT_TRUE(e.matches(c.kind)) << c.target;
      EXPECT_EQ(std::string(py::str(e.value())), c.message);
    }
  }
}

}  // namespace
}  // namespace velmor::testing
