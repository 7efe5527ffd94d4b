/*
 * Checks that releasing the last outside reference frees whole structures, including ones that
 * refer back to themselves. The cycle tests build a meta object, a closure scope or a module that
 * contains itself, drop the handles one by one and read the counter after each step. The remaining
 * tests cover a chain too deep for recursive release, the single drop call of a plugin object, and
 * the host call that builds a dict from raw words and takes over their references.
 */
#include <gtest/gtest.h>

#include <vector>

#include "engine/cells/live_counters.h"
#include "engine/closure_scope.h"
#include "engine/collections/accessors.h"
#include "engine/function_cell.h"
#include "engine/plugin/plugin_abi.h"
#include "engine/plugin/plugin_object.h"
#include "pure_test_support.h"

namespace velmor::engine {
namespace {

using namespace testing_support;

// Big-integer cells are the leak probe: each test parks one in the structure under test and
// checks that the process-wide count returns to where it started.
class PureRelease : public ::testing::Test {
 protected:
  // The baseline is read anew before each test, so cells that are alive for other reasons do not
  // count. The difference is unsigned: releasing one cell too many wraps to a huge number and
  // fails as well.
  void SetUp() override { baseline_ = live_bigint_count.load(); }
  uint64_t extra_bigints() const { return live_bigint_count.load() - baseline_; }
  uint64_t baseline_ = 0;
};

TEST_F(PureRelease, MetaBoundToItselfIsFreed) {
  PureRef meta = own(make_meta_object());
  // This reference points into the object itself, so it must not be used once the last outside
  // handle is gone.
  auto& b = heap_as<MetaObject>(meta->as_heap())->bindings;
  b.set("self", meta);
  b.set("again", meta);
  b.set("payload", big("1180591620717411303424"));
  EXPECT_EQ(extra_bigints(), 1u);
  // Two references from the object's own bindings remain after this. Plain counting would never
  // reach zero, so release has to recognise that they all come from inside.
  meta = PureRef();
  EXPECT_EQ(extra_bigints(), 0u);
}

TEST_F(PureRelease, MetaHeldFromOutsideSurvives) {
  PureRef meta = own(make_meta_object());
  auto& b = heap_as<MetaObject>(meta->as_heap())->bindings;
  b.set("self", meta);
  b.set("payload", big("1180591620717411303424"));
  PureRef outside = list({meta});
  meta = PureRef();
  EXPECT_EQ(extra_bigints(), 1u);  // still reachable through the list
  // Reading through b is still valid, because the list keeps the object alive and its bindings
  // must not have been emptied.
  EXPECT_TRUE(b.get("payload").has_value());
  outside = PureRef();
  EXPECT_EQ(extra_bigints(), 0u);
}

TEST_F(PureRelease, RecursiveClosureInItsOwnScopeIsFreed) {
  ScopeRef scope = make_scope();
  scope->bindings.set("f", own(make_function(nullptr, scope)));
  scope->bindings.set("g", own(make_function(nullptr, scope)));
  scope->bindings.set("payload", big("1180591620717411303424"));
  ScopeRef inner = make_scope(scope);  // a nested scope keeps its parent alive
  // Only the parent link of the nested scope now reaches the outer scope; f and g merely point
  // back at it.
  scope = ScopeRef();
  EXPECT_EQ(extra_bigints(), 1u);
  inner = ScopeRef();
  EXPECT_EQ(extra_bigints(), 0u);
}

TEST_F(PureRelease, EscapedClosureKeepsItsScope) {
  ScopeRef scope = make_scope();
  PureRef f = own(make_function(nullptr, scope));
  scope->bindings.set("f", f);
  scope->bindings.set("payload", big("1180591620717411303424"));
  scope = ScopeRef();
  EXPECT_EQ(extra_bigints(), 1u);
  // The function is the only way left into the scope, and the scope must still hold its binding of
  // f, or a recursive call could not find itself.
  ASSERT_TRUE(f->as_function()->scope->bindings.get("f").has_value());
  f = PureRef();
  EXPECT_EQ(extra_bigints(), 0u);
}

TEST_F(PureRelease, ModuleEmptiesSharedGlobals) {
  auto state = std::make_shared<PureModuleState>();
  PureRef module = own(make_module_object("m", state));
  state->globals.set("m", module);
  state->globals.set("payload", big("1180591620717411303424"));
  EXPECT_FALSE(module->as_heap()->is(HeapKind::Meta));
  EXPECT_TRUE(module->as_heap()->is_module());
  // The test still holds the state, so the globals are not destroyed along with it. Releasing the
  // module has to clear them, which breaks the cycle from globals to module.
  module = PureRef();
  EXPECT_EQ(extra_bigints(), 0u);
  EXPECT_EQ(state->globals.size(), 0u);  // emptied although the state is still shared
}

TEST_F(PureRelease, DeeplyNestedContainersReleaseWithoutRecursing) {
  PureRef chain = big("1180591620717411303424");
  // Each new container holds the only reference to the previous one: a tuple for even i, a list
  // for odd i. Releasing the outermost sets off a million nested releases, and one stack frame per
  // layer would overflow the stack.
  for (int i = 0; i < 1'000'000; ++i) chain = (i % 2) ? list({chain}) : tuple({chain});
  chain = PureRef();
  EXPECT_EQ(extra_bigints(), 0u);
}

// Plugin objects: one drop per cell, however many references shared it, and the library
// reference outlives the call.
std::vector<uint64_t> g_dropped;
bool g_library_alive_at_drop = false;
// Weak, so that watching the library does not keep it loaded and the final expired() check means
// something.
std::weak_ptr<PluginLibrary> g_library;
// The hook receives nothing but the handle, so its findings go into globals, which the test clears
// first.
void record_drop(uint64_t handle) {
  g_dropped.push_back(handle);
  g_library_alive_at_drop = !g_library.expired();
}

TEST_F(PureRelease, PluginObjectDropsOnce) {
  g_dropped.clear();
  auto library = std::make_shared<PluginLibrary>(nullptr);
  g_library = library;
  ObjectHooks hooks;
  hooks.drop_object = record_drop;
  hooks.library = library;
  library.reset();
  PureRef obj = own(make_plugin_object(42, hooks));
  // With the local library pointer and the hooks both reset, the plugin cell is the last owner of
  // the library.
  hooks = ObjectHooks();
  ASSERT_NE(plugin_object_of(obj.get()), nullptr);
  EXPECT_EQ(pure_type_name(obj.get()), "extended");
  {
    // Two copies and a list share the cell and all go at the closing brace. obj still holds it, so
    // no drop may have happened yet.
    PureRef a = obj, b = obj;
    PureRef in_list = list({a, b});
  }
  EXPECT_TRUE(g_dropped.empty());
  obj = PureRef();
  EXPECT_EQ(g_dropped, std::vector<uint64_t>{42});
  EXPECT_TRUE(g_library_alive_at_drop);
  EXPECT_TRUE(g_library.expired());
}

TEST_F(PureRelease, HostMakeDict) {
  // release() gives up ownership along with the bits. The host call must therefore take over every
  // key and value, whether it succeeds or fails.
  auto word = [](PureRef v) { return v.release().bits; };
  {
    // Keys [a, b, a] with values [1, 2, 3]: a -> 3 first, b -> 2 second.
    uint64_t keys[] = {word(str("a")), word(str("b")), word(str("a"))};
    uint64_t values[] = {word(integer(1)), word(big("1180591620717411303424")), word(integer(3))};
    PureRef d = own(PureValue{velmor_host_make_dict(keys, values, 3)});
    ASSERT_TRUE(d->is(PureTag::Dict));
    auto ks = dict_keys(*d->as_dict());
    auto vs = dict_values(*d->as_dict());
    ASSERT_EQ(ks.size(), 2u);
    EXPECT_EQ(ks[0]->as_str()->text, "a");
    // The second "a" replaces the value 1 with 3 but keeps the first position, so the size is 2
    // and "a" stays ahead of "b".
    EXPECT_EQ(vs[0].get(), pure_small_int(3));
    EXPECT_EQ(ks[1]->as_str()->text, "b");
  }
  EXPECT_EQ(extra_bigints(), 0u);
  {
    // An unhashable key in the middle: everything handed over is released.
    uint64_t keys[] = {word(str("a")), word(list({})), word(big("1180591620717411303424"))};
    uint64_t values[] = {word(big("1180591620717411303425")), word(big("1180591620717411303426")),
                         word(big("1180591620717411303427"))};
    // Four probes: the third key and all three values. The third key comes after the unhashable
    // list, so cleanup must also cover entries the loop has not reached.
    EXPECT_EQ(extra_bigints(), 4u);
    EXPECT_EQ(velmor_host_make_dict(keys, values, 3), PURE_ERROR_WORD.bits);
    EXPECT_EQ(extra_bigints(), 0u);
  }
  // Null arrays give an empty dict even with a count of 5, so the count must not be trusted before
  // the pointers are checked.
  PureRef empty = own(PureValue{velmor_host_make_dict(nullptr, nullptr, 5)});
  EXPECT_EQ(empty->as_dict()->dict.size(), 0u);
}

}  // namespace
}  // namespace velmor::engine
