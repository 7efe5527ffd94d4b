// Plugin calls from the VM: result records turned into words or errors, attribute reads on
// plugin objects (with the interpreter lock released around the plugin), method calls.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>

#include "engine/plugin/plugin_object.h"
#include "host_fixture.h"
#include "runtime/plugin/plugin_calls.h"
#include "runtime/host/py_fallbacks.h"

namespace velmor::testing {
namespace {

namespace py = pybind11;
using engine::PluginResult;
using engine::PureValue;

// The callbacks here play the plugin, and the tests reach them through the host's attribute
// fallback or the method-call entry, while result records also go straight to the converter. Both
// callbacks store whether their thread held the interpreter lock, so a test sets the flag to true
// first and a false afterwards must come from the callback. The drop counter is never reset, so it
// is compared with an earlier reading.
std::atomic<bool> g_lock_held_in_plugin{true};
std::atomic<int> g_dropped{0};

// The first field of the record changes meaning with the flag: "answer" returns the bits of a
// finished word, while "child" returns a bare handle that the host must wrap in a new plugin
// object.
PluginResult answer_attr(uint64_t handle, const char* name) {
  g_lock_held_in_plugin = PyGILState_Check() != 0;
  if (std::strcmp(name, "answer") == 0) return {engine::pure_small_int(42).bits, engine::PLUGIN_OK, 0, nullptr};
  if (std::strcmp(name, "child") == 0) return {handle + 1, engine::PLUGIN_OK, engine::PLUGIN_RESULT_OBJECT, nullptr};
  return {0, 3, 0, std::strcmp(name, "loud") == 0 ? "bad \xff attribute" : nullptr};
}

PluginResult echo_method(uint64_t, const char*, const uint64_t* args, uint64_t nargs, const char* const*,
                         const uint64_t*, uint64_t nkw) {
  g_lock_held_in_plugin = PyGILState_Check() != 0;
  if (nkw != 0 || nargs != 1) return {0, 1, 0, "unexpected arguments"};
  return {args[0], engine::PLUGIN_OK, 0, nullptr};
}

void count_drop(uint64_t) { ++g_dropped; }

class PluginCallsTest : public HostTest {
 protected:
  engine::ObjectHooks hooks(bool with_get_attr) {
    engine::ObjectHooks h;
    h.method_call = echo_method;
    h.get_attr = with_get_attr ? answer_attr : nullptr;
    h.drop_object = count_drop;
    // The hooks are functions of this test, so the library record is built from a null pointer.
    h.library = std::make_shared<engine::PluginLibrary>(nullptr);
    return h;
  }
  py::object plugin_object(bool with_get_attr) {
    PureValue word = engine::make_plugin_object(7, hooks(with_get_attr));
    // The PureRef takes over the new word's reference, so nothing here releases the word
    // separately.
    return py::cast(vm::NativePluginObject(engine::PureRef::adopt(word)));
  }
};

TEST_F(PluginCallsTest, ResultRecordsBecomeWordsOrErrors) {
  engine::ObjectHooks h = hooks(true);
  struct Case {
    PluginResult result;
    const char* error;  // null: success
  };
  // Without a text the message is built from the code, and with one the text replaces it. The byte
  // C3 followed by a space is broken UTF-8 and becomes U+FFFD, written EF BF BD. For an exit
  // record the value is the status, here 3. The last word is tagged Str but points at the hooks,
  // so it must be refused by its tag without reading the cell.
  const Case cases[] = {
      {{engine::pure_small_int(5).bits, engine::PLUGIN_OK, 0, nullptr}, nullptr},
      {{0, 9, 0, nullptr}, "plugin error (code 9)"},
      {{0, 9, 0, "broken \xc3 text"}, "broken \xEF\xBF\xBD text"},
      {{3, engine::PLUGIN_EXIT, 0, nullptr}, "exit(3)"},
      {{engine::pure_cell_word(engine::PureTag::Str, &h).bits, engine::PLUGIN_OK, 0, nullptr},
       "plugin returned a non-scalar value without the host-builder flag"},
  };
  for (const Case& c : cases) {
    auto r = plugin::convert_plugin_result(c.result, h);
    if (!c.error) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->get(), engine::pure_small_int(5));
    } else {
      ASSERT_FALSE(r) << c.error;
      EXPECT_EQ(engine::fmt_pure_vm_error(r.error()), c.error);
    }
  }
}

TEST_F(PluginCallsTest, AttributeReadsAskThePluginWithoutTheLock) {
  py::object object = plugin_object(true);
  vm::Value v = value_of(object);
  g_lock_held_in_plugin = true;
  auto answer = host::fallback_getattr(v, "answer");
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, vm::small_int(42));
  EXPECT_FALSE(g_lock_held_in_plugin);

  auto failure = host::fallback_getattr(v, "missing");
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().kind(), vm::VMErrorKind::RuntimeError);
  EXPECT_EQ(failure.error().text(), "plugin error (code 3)");  // not an AttributeError with hints

  auto child = host::fallback_getattr(v, "child");
  ASSERT_TRUE(child);
  py::object child_object = object_of(*child);
  EXPECT_TRUE(py::isinstance<vm::NativePluginObject>(child_object));
  // The parent was made with handle 7 and the callback returned 7 + 1, so the record must hold 8.
  engine::PluginObject* record = engine::plugin_object_of(child_object.cast<vm::NativePluginObject&>().word());
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->handle, 8u);
  // Read the count before letting go: the child is held by the value and by the Python object, and
  // both must go before its drop hook runs. The parent stays alive, so it adds nothing.
  int dropped = g_dropped;
  vm::release_value(*child);
  child_object = py::object();
  EXPECT_EQ(g_dropped, dropped + 1);  // the plugin hears about its object exactly once
  vm::release_value(v);
}

TEST_F(PluginCallsTest, NoAttributeHookAndOrdinaryObjects) {
  py::object object = plugin_object(false);
  vm::Value v = value_of(object);
  auto r = host::fallback_getattr(v, "real");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "plugin object has no attribute 'real'");
  vm::release_value(v);

  // A str does have "upper", yet the plugin lookup gives a false result because the object is not
  // a plugin object.
  EXPECT_FALSE(plugin::plugin_object_getattr(py::str("x").ptr(), "upper"));
}

TEST_F(PluginCallsTest, MethodCallsReleaseTheLockAndRefuseNulNames) {
  engine::ObjectHooks h = hooks(true);
  PureValue arg = engine::pure_small_int(11);
  // The request points at the local argument and hooks, so both must outlive the calls.
  plugin::PluginMethodRequest request{7, echo_method, "echo", {&arg, 1}, &h};
  g_lock_held_in_plugin = true;
  auto r = plugin::call_plugin_method_nogil(request);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->get(), arg);
  EXPECT_FALSE(g_lock_held_in_plugin);

  // The length 5 is explicit because a view made from the bare literal would end at the NUL and
  // pass as "ec".
  request.name = std::string_view("ec\0ho", 5);
  auto refused = plugin::call_plugin_method_nogil(request);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "method name contains null byte");
}

}  // namespace
}  // namespace velmor::testing
