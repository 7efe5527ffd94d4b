#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "frames_fixture.h"
#include "runtime/frames/closure_scope.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"
#include "runtime/value/globals.h"

namespace velmor::vm {
namespace {

using testing::FramesTest;

class ScopeTest : public FramesTest {
 protected:
  // A scope with the bindings given as (name, Python expression); "nil" binds nil.
  NativeScopeRef scope(std::vector<std::pair<std::string, const char*>> entries, ScopeParent parent = {}) {
    ScopeBindings bindings = new_scope_bindings();
    for (auto& [name, expr] : entries)
      bindings.emplace(name, std::string(expr) == "nil" ? kNil : value_of(expr));
    return new_native_scope(std::move(bindings), std::move(parent));
  }

  // What scope_lookup answers, shown; "absent" when it finds nothing.
  std::string lookup(const NativeScope& s, const char* name, bool native = false) {
    auto v = native ? scope_lookup_native(s, name) : scope_lookup(s, name);
    if (!v) return "absent";
    std::string shown = show(*v);
    release_value(registry_.get(), *v);
    return shown;
  }

  std::vector<std::string> names_of(const NativeScope& s) {
    std::vector<std::string> out;
    for (auto& [name, v] : scope_bindings(s)) out.push_back(name);
    return out;
  }
};

TEST_F(ScopeTest, LookupContainsAndSetExistingAlongTheChain) {
  PyRef dict = eval("{'d': 4, 'dn': None}");
  NativeScopeRef root = scope({{"x", "1"}, {"hole", "nil"}}, ScopeParent::of_dict(dict.clone()));
  NativeScopeRef inner = scope({{"x", "2"}, {"y", "nil"}}, ScopeParent::of_scope(root));

  struct Case {
    const char* name;
    std::string lookup, native;
    bool contains;
  } cases[] = {
      {"x", "2", "2", true},                // innermost binding wins
      {"y", "absent", "absent", false},     // nil binding skipped, nothing further up
      {"hole", "absent", "absent", false},  // nil everywhere
      {"d", "4", "absent", true},           // dict root; not followed natively
      {"dn", "nil", "absent", true},        // a None value is a result
      {"nope", "absent", "absent", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lookup(*inner, c.name), c.lookup) << c.name;
    EXPECT_EQ(lookup(*inner, c.name, true), c.native) << c.name;
    EXPECT_EQ(scope_contains(*inner, c.name), c.contains) << c.name;
  }

  // A nil binding still counts as existing for assignment, and is not marked written.
  EXPECT_TRUE(scope_set_existing(*inner, "y", value_of("'yy'"), registry_.get()));
  EXPECT_EQ(lookup(*inner, "y"), "'yy'");
  EXPECT_FALSE(scope_was_written(*inner, "y"));
  EXPECT_TRUE(scope_set_existing(*inner, "hole", value_of("'h'"), registry_.get()));
  EXPECT_EQ(lookup(*root, "hole"), "'h'");
  EXPECT_TRUE(scope_set_existing(*inner, "d", value_of("[1]"), registry_.get()));
  PyObject* stored = PyDict_GetItemString(dict.get(), "d");
  ASSERT_NE(stored, nullptr);
  EXPECT_TRUE(PyList_Check(stored));
  Value kept = value_of("object()");
  EXPECT_FALSE(scope_set_existing(*inner, "nope", kept, registry_.get()));
  release_value(registry_.get(), kept);  // the caller still owns it
}

TEST_F(ScopeTest, GlobalsRootReportsNilEntries) {
  host::GlobalsRef globals = host::GlobalsRef::make();
  globals->write().bind("g", kNil);
  globals->write().bind("h", value_of("5"));
  NativeScopeRef s = scope({}, ScopeParent::of_globals(globals));
  EXPECT_EQ(lookup(*s, "g"), "nil");
  EXPECT_TRUE(scope_contains(*s, "g"));
  EXPECT_EQ(lookup(*s, "h", true), "absent");
  EXPECT_TRUE(scope_set_existing(*s, "h", value_of("6"), registry_.get()));
  EXPECT_EQ(lookup(*s, "h"), "6");
  EXPECT_FALSE(scope_set_existing(*s, "zz", kNil, registry_.get()));
}

TEST_F(ScopeTest, SelfBindingIsWeakAndInvisibleToContains) {
  NativeScopeRef s = scope({{"f", "'shadowed'"}});
  Value closure = make_closure(make_code(0, -1, 0), PyRef(), s, PyRef());
  scope_bind_weak(*s, "f", downgrade_closure(closure));
  scope_bind_weak(*s, "g", downgrade_closure(closure));
  EXPECT_TRUE(scope_was_written(*s, "g"));

  auto found = scope_lookup(*s, "g");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->bits, closure.bits);
  drop_value(*found);
  EXPECT_FALSE(scope_contains(*s, "g"));
  EXPECT_TRUE(scope_contains(*s, "f"));  // through the ordinary binding

  // The weak binding keeps nothing alive: once the closure is gone, lookups fall through.
  drop_value(closure);
  EXPECT_EQ(lookup(*s, "f"), "'shadowed'");
  EXPECT_EQ(lookup(*s, "g"), "absent");
}

TEST_F(ScopeTest, DropWrittenMovesTheLastBindingIntoTheHole) {
  NativeScopeRef s = scope({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}});
  scope_set(*s, "b", value_of("object()"));
  EXPECT_EQ(names_of(*s), (std::vector<std::string>{"a", "b", "c", "d"}));  // rebinding keeps the position
  scope_drop_written(*s);
  EXPECT_EQ(names_of(*s), (std::vector<std::string>{"a", "d", "c"}));
  EXPECT_TRUE(scope_was_written(*s, "b"));  // the set itself stays
}

TEST_F(ScopeTest, ClearSkipsABorrowedScope) {
  NativeScopeRef s = scope({{"a", "object()"}});
  s->bindings_flag.acquire_read();
  scope_clear(*s);
  s->bindings_flag.release_read();
  EXPECT_EQ(names_of(*s), std::vector<std::string>{"a"});
  scope_clear(*s);
  EXPECT_TRUE(names_of(*s).empty());
}

// Scopes made on one thread and dropped on another, and threads that end holding kept
// scope memory: every scope comes back whole (the sanitizer build sees any block lost or
// freed twice).
TEST_F(ScopeTest, ScopesCrossThreadsAndOutliveTheirThread) {
  std::vector<NativeScopeRef> made_elsewhere;
  std::thread maker([&] {
    for (int i = 0; i < 200; ++i) made_elsewhere.push_back(new_native_scope(new_scope_bindings(), ScopeParent::none()));
    // Dropped here: this thread keeps some memory until it ends.
    for (int i = 0; i < 100; ++i) new_native_scope(new_scope_bindings(), ScopeParent::none()).reset();
  });
  maker.join();
  std::vector<NativeScopeRef> made_here;
  for (int i = 0; i < 100; ++i) made_here.push_back(new_native_scope(new_scope_bindings(), ScopeParent::none()));
  std::thread dropper([&] {
    made_here.clear();
    made_elsewhere.resize(50);
  });
  dropper.join();
  for (const NativeScopeRef& s : made_elsewhere) EXPECT_EQ(lookup(*s, "x"), "absent");
  made_elsewhere.clear();
  // Made again from what this thread kept.
  NativeScopeRef again = scope({{"x", "5"}});
  EXPECT_EQ(lookup(*again, "x"), "5");
}

TEST_F(ScopeTest, ClosureScopeConversions) {
  NativeScopeRef parent = scope({{"p", "1"}});
  NativeScopeRef s = scope({{"a", "'x'"}, {"n", "nil"}}, ScopeParent::of_scope(parent));
  scope_set(*s, "w", value_of("2"));

  auto py = native_scope_to_py(*s);
  ASSERT_TRUE(py);
  PyRef r = PyRef::steal(PyObject_Repr(py->get()));
  EXPECT_STREQ(PyUnicode_AsUTF8(r.get()), "<ClosureScope captured=[\"a\", \"n\"]>");  // w was written
  PyObject* parent_py = as_closure_scope(py->get())->parent.get();
  ASSERT_TRUE(parent_py && is_closure_scope(parent_py));

  // Back to native: nothing is written yet, so converting again keeps every name.
  auto native = py_scope_to_native(py->get());
  ASSERT_TRUE(native);
  EXPECT_EQ(names_of(**native), (std::vector<std::string>{"a", "n"}));
  EXPECT_EQ((*native)->parent.kind, ScopeParentKind::Scope);
  EXPECT_EQ(lookup(**native, "p"), "1");

  PyRef plain = eval("{'a': 1}");
  auto refused = py_scope_to_native(plain.get());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().matches(PyExc_TypeError));
  PyRef text = PyRef::steal(PyObject_Str(refused.error().value()));
  EXPECT_STREQ(PyUnicode_AsUTF8(text.get()), "Expected ClosureScope for py_scope_to_native");

  PyRef captured = eval("{'a': 1}");
  PyRef listed = eval("[1]");
  auto odd_parent = new_closure_scope(captured.get(), listed.get());
  ASSERT_TRUE(odd_parent);
  auto converted = py_scope_to_native(odd_parent->get());
  ASSERT_TRUE(converted);
  EXPECT_EQ((*converted)->parent.kind, ScopeParentKind::None);
}

}  // namespace
}  // namespace velmor::vm
