// The host operation table on both hosts: every one of the 21 operations, each checked the
// same way on a VMHost and on a ContextHost wherever the two are meant to agree.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "host_fixture.h"
#include "runtime/host/context_host.h"
#include "runtime/host/vm_host.h"
#include "runtime/value/vm_context.h"

namespace velmor::testing {
namespace {

namespace py = pybind11;
using host::HostHandle;
using host::ParentKind;
using vm::Value;
using vm::VMErrorKind;

// The registry object of a context: answers `_registry` lookups with itself.
constexpr const char* kContextCode =
    "import types\n"
    "class Registry: pass\n"
    "types.SimpleNamespace(globals={}, _registry=Registry())";

// Drives the host operation table through HostHandle on two hosts built afresh for each test: a
// VMHost with its own Globals map and a ContextHost around a small Python context. Most tests run
// one callback on both, with a flag that selects the expected result where the hosts differ, such
// as where global names are kept. Values handed back by an operation belong to the caller and are
// released in the tests, because the base fixture compares live counts at the end.
class HostOpsTest : public HostTest {
 protected:
  void SetUp() override {
    // The base comes first: it records the baseline counts and opens the VM context before the
    // hosts are built.
    HostTest::SetUp();
    context_ = py_eval(kContextCode);
    auto callables = host::bind_operator_callables();
    // A failed ASSERT here skips the test body but still runs TearDown, which copes with hosts
    // that were not created.
    ASSERT_TRUE(callables);
    callables_ = std::move(*callables);
    std::array<PyObject*, host::kOperatorCount> ops{};
    // These are borrowed pointers; callables_ owns the functions and is cleared only after the
    // host.
    for (std::size_t i = 0; i < ops.size(); ++i) ops[i] = callables_.operators[i].get();
    context_host_ = std::make_unique<host::ContextHost>(context_.ptr(), ops, callables_.iter_fn.get(),
                                                        callables_.contains_fn.get());
    auto standalone = host::host_around_globals(host::GlobalsRef::make());
    ASSERT_TRUE(standalone);
    vm_host_ = std::move(*standalone);
    // Gives the standalone host the same context object, so the context operation can be checked
    // alike on both.
    vm_host_->context = vm::PyRef::borrow(context_.ptr());
  }
  // Hosts go before the context and the callables they were built from, and the base goes last
  // because it counts what is still alive.
  void TearDown() override {
    context_host_.reset();
    vm_host_.reset();
    context_ = py::object();
    callables_ = {};
    HostTest::TearDown();
  }

  // Both hosts, named for the failure messages.
  void for_both(const std::function<void(HostHandle, bool standalone)>& check) {
    {
      // The braces end this trace before the second host runs. A failed ASSERT inside the callback
      // leaves only the callback, so the other host is still checked.
      SCOPED_TRACE("VMHost");
      check(vm_host_->handle(), true);
    }
    {
      SCOPED_TRACE("ContextHost");
      check(context_host_->handle(), false);
    }
  }

  // Its globals dict is where the ContextHost keeps names; it starts empty for each test.
  py::object context_;
  host::OperatorCallables callables_;
  std::unique_ptr<host::ContextHost> context_host_;
  std::unique_ptr<host::VMHost> vm_host_;
};

// Drops the caller's reference to a handed-back value; an empty optional means there is nothing to
// drop.
void release(std::optional<Value> v) {
  if (v) vm::release_value(*v);
}

TEST_F(HostOpsTest, GlobalNamesLiveWhereTheHostKeepsThem) {
  for_both([&](HostHandle h, bool standalone) {
    Value text = value_of(py::str("one"));
    // The result has two layers: the outer one says whether the operation succeeded, the inner one
    // holds the displaced value, if there was one.
    auto first = h.set_global("x", text);  // 2
    ASSERT_TRUE(first);
    EXPECT_FALSE(*first);
    auto displaced = h.set_global("x", vm::small_int(2));
    ASSERT_TRUE(displaced);
    EXPECT_EQ(displaced->has_value(), standalone);  // only the map hands values back
    if (*displaced) {
      // object_of makes a Python object of its own, so the displaced value still has to be
      // released below.
      EXPECT_EQ(object_of(**displaced).cast<std::string>(), "one");
    }
    release(*displaced);
    vm::release_value(text);  // the caller kept its own reference

    auto got = h.get_global("x");  // 1
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, vm::small_int(2));
    EXPECT_TRUE(h.has_global("x"));  // 7
    EXPECT_FALSE(h.has_global("y"));
    auto missing = h.get_global("y");
    // An unknown name is a success with an empty inner value, not an error.
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    auto removed = h.remove_global("x");  // 3
    ASSERT_TRUE(removed);
    EXPECT_EQ(removed->has_value(), standalone);
    release(*removed);
    EXPECT_FALSE(h.has_global("x"));
    // Removing a name that is already gone succeeds as well and returns nothing.
    auto again = h.remove_global("x");
    ASSERT_TRUE(again);
    EXPECT_FALSE(*again);
  });
  // Looks at the context's dict directly, to show that the removal reached it and that the
  // standalone pass left nothing there.
  EXPECT_EQ(py::len(context_.attr("globals")), 0u);
}

// Runs on the VMHost alone because the order checked here is that of its Globals map.
TEST_F(HostOpsTest, StandaloneRebindingKeepsPositionAndRemovalSwaps) {
  HostHandle h = vm_host_->handle();
  for (const char* name : {"a", "b", "c"}) release(*h.set_global(name, vm::small_int(1)));
  release(*h.set_global("a", vm::small_int(9)));
  // After the rebinding the order is still a, b, c; the removal then moves c into the first place,
  // leaving c, b.
  release(*h.remove_global("a"));
  std::vector<std::string> order;
  for (const auto& [name, value] : vm_host_->globals->read()) order.push_back(name);
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b"}));
  // A new reference per lookup: releasing it leaves the binding alone.
  Value big = value_of(py::int_(py::eval("2 ** 80")));
  release(*h.set_global("big", big));
  // The map must hold a reference of its own to 2 ** 80, so the binding survives the release of
  // this one.
  vm::release_value(big);
  for (int i = 0; i < 2; ++i) release(**h.get_global("big"));
  EXPECT_TRUE(h.has_global("big"));
}

TEST_F(HostOpsTest, OperatorsIterationAndContainment) {
  for_both([&](HostHandle h, bool) {
    auto quotient = h.call_operator(static_cast<uint8_t>(host::OperatorIndex::TrueDiv), vm::small_int(7),
                                    vm::small_int(2));  // 4: Div is truediv, not floordiv
    ASSERT_TRUE(quotient);
    EXPECT_EQ(quotient->as_float(), 3.5);
    // Handle operands are consumed by the call.
    auto joined = h.call_operator(0, value_of(py::str("a")), value_of(py::str("b")));
    ASSERT_TRUE(joined);
    EXPECT_EQ(object_of(*joined).cast<std::string>(), "ab");
    vm::release_value(*joined);
    // Subtracting nil from 1 must come back as an error value; an exception left pending in Python
    // would fail TearDown.
    auto bad = h.call_operator(1, vm::small_int(1), vm::kNil);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), VMErrorKind::TypeError);

    py::list items = py::cast(std::vector<int>{1, 2});
    auto it = h.py_iter(items.ptr());  // 6
    ASSERT_TRUE(it);
    // PySequence_List drains the iterator into a new list, whose reference reinterpret_steal takes
    // over.
    EXPECT_EQ(py::len(py::reinterpret_steal<py::list>(PySequence_List(it->get()))), 2u);
    auto not_iterable = h.py_iter(py::int_(3).ptr());
    ASSERT_FALSE(not_iterable);
    EXPECT_EQ(not_iterable.error().kind(), VMErrorKind::TypeError);

    // Compares identity: the host must hand out the operator module's own function, not an
    // equivalent one.
    EXPECT_TRUE(py::handle(h.contains_fn()).is(py::module_::import("operator").attr("contains")));  // 9
  });
}

TEST_F(HostOpsTest, RegistryContextAndClosureParents) {
  for_both([&](HostHandle h, bool standalone) {
    auto registry = h.registry();  // 5
    if (standalone) {
      ASSERT_FALSE(registry);
      EXPECT_EQ(registry.error().text(), "Registry not available in standalone mode");
    } else {
      ASSERT_TRUE(registry);
      EXPECT_TRUE(py::handle(registry->get()).is(context_.attr("_registry")));
    }
    EXPECT_TRUE(py::handle(h.context()).is(context_));  // 15

    // A null scope stands for a closure made at the top level, whose parent is the host's globals.
    host::ClosureParent top = h.closure_parent(nullptr);  // 8
    if (standalone) {
      EXPECT_EQ(top.kind, ParentKind::Globals);
      EXPECT_EQ(top.globals, vm_host_->globals);
      // One count is the host's own holder, the other is the reference in top, so the parent
      // shares the map instead of copying it.
      EXPECT_EQ(vm_host_->globals->ref_count(), 2u);
    } else {
      EXPECT_EQ(top.kind, ParentKind::Dict);
      EXPECT_TRUE(py::handle(top.dict.get()).is(context_.attr("globals")));
    }
    // A scope stands for itself; this one is never looked into.
    auto owner = std::make_shared<int>(0);
    // The aliasing constructor shares owner's count but stores a pointer of another type, which is
    // compared and not dereferenced.
    std::shared_ptr<vm::NativeScope> scope(owner, reinterpret_cast<vm::NativeScope*>(owner.get()));
    host::ClosureParent nested = h.closure_parent(&scope);
    EXPECT_EQ(nested.kind, ParentKind::Scope);
    EXPECT_EQ(nested.scope, scope);
    // The three holders are owner, scope and nested.scope.
    EXPECT_EQ(owner.use_count(), 3);
  });
}

TEST_F(HostOpsTest, MergeGlobalsCopiesOnlyFromAContext) {
  // Both hosts know this context, so the 0 expected from the standalone host also shows that it
  // does not take names from there.
  context_.attr("globals")["g"] = 1;
  for_both([&](HostHandle h, bool standalone) {
    py::dict target;
    target["g"] = 0;
    ASSERT_TRUE(h.merge_globals_into(target.ptr()));  // 16
    EXPECT_EQ(target["g"].cast<int>(), standalone ? 0 : 1);
  });
}

TEST_F(HostOpsTest, PythonObjectFallbacks) {
  // py_eval executes the class definition and returns the instance built by the last line.
  py::object thing = py_eval(
      "class Thing:\n    colour = 'red'\n"
      "Thing()");
  for_both([&](HostHandle h, bool) {
    Value object = value_of(thing);
    auto colour = h.py_getattr(object, "colour");  // 10
    ASSERT_TRUE(colour);
    EXPECT_EQ(object_of(*colour).cast<std::string>(), "red");
    vm::release_value(*colour);
    auto typo = h.py_getattr(object, "colur");
    ASSERT_FALSE(typo);
    EXPECT_EQ(typo.error().kind(), VMErrorKind::AttributeError);
    // The misspelt name is close to an existing attribute, so the message must carry the
    // suggestion too.
    EXPECT_EQ(typo.error().text(), "'Thing' object has no attribute 'colur'. Did you mean 'colour'?");

    ASSERT_TRUE(h.py_setattr(object, "size", vm::small_int(3)));  // 11
    EXPECT_EQ(thing.attr("size").cast<int>(), 3);
    vm::release_value(object);

    py::dict d;
    Value dict = value_of(d);
    Value key = value_of(py::str("k"));
    // The item operations leave their operands with the caller, unlike call_operator, which
    // consumes them. That is why dict and key are used again below and released once at the end.
    ASSERT_TRUE(h.py_setitem(dict, key, vm::small_int(5)));  // 13
    auto item = h.py_getitem(dict, key);                     // 12
    ASSERT_TRUE(item);
    EXPECT_EQ(*item, vm::small_int(5));
    auto absent = h.py_getitem(dict, vm::small_int(1));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind(), VMErrorKind::KeyError);

    // The item comes first and the container second, as in operator.contains reversed.
    auto in_dict = h.py_contains(key, dict);  // 14
    ASSERT_TRUE(in_dict);
    EXPECT_EQ(*in_dict, vm::kTrue);
    vm::release_value(key);  // both operands stayed usable after the failures above
    vm::release_value(dict);
  });
}

TEST_F(HostOpsTest, MembershipGoesThroughOperatorContains) {
  py::dict classes;
  py::exec(
      "class OnlyIter:\n    def __iter__(self): return iter([1, 2])\n"
      "class Weird:\n    def __contains__(self, x): return []\n",
      classes);
  for_both([&](HostHandle h, bool) {
    // OnlyIter has no __contains__, so Python falls back to iterating and finds 2. Weird answers
    // with an empty list, which is reduced to its truth value, False.
    for (auto [name, expected] : {std::pair{"OnlyIter", vm::kTrue}, std::pair{"Weird", vm::kFalse}}) {
      Value container = value_of(classes[name]());
      auto answer = h.py_contains(vm::small_int(2), container);
      ASSERT_TRUE(answer) << name;
      EXPECT_EQ(*answer, expected) << name;
      vm::release_value(container);
    }
  });
}

// The standalone host computes broadcasts and ND operators itself; the context host hands them
// to its context's registry.
TEST_F(HostOpsTest, BroadcastAndNdOperatorsOfTheStandaloneHost) {
  // Turns either outcome into text, so results and error messages can be compared in the same way.
  auto text_of = [](const host::HostResult<vm::PyRef>& r) {
    return r ? py::repr(py::handle(r->get())).cast<std::string>() : "error: " + std::string(r.error().text());
  };
  py::list target = py::cast(std::vector<int>{1, 2, 3});
  py::object inc = py::eval("lambda x: x + 1");
  // Returns n for n >= 0 by adding 1 per level, so computing n takes n nested calls of recur.
  py::object down = py::eval("lambda n, recur: 0 if n <= 0 else 1 + recur(n - 1)");
  HostHandle h = vm_host_->handle();
  EXPECT_EQ(text_of(h.broadcast(target.ptr(), py::str("+").ptr(), py::int_(10).ptr(), false)), "[11, 12, 13]");
  // A null operand asks for the unary form, here negation.
  EXPECT_EQ(text_of(h.broadcast(target.ptr(), py::str("-").ptr(), nullptr, false)), "[-1, -2, -3]");
  EXPECT_EQ(text_of(h.broadcast(target.ptr(), py::str(">").ptr(), py::int_(1).ptr(), true)), "[2, 3]");
  // Python's "and" yields the right operand when the left one is truthy, hence 7 three times.
  EXPECT_EQ(text_of(h.broadcast(target.ptr(), py::str("and").ptr(), py::int_(7).ptr(), false)), "[7, 7, 7]");
  // A tuple of booleans in the operator's place is a mask that keeps the elements at its True
  // positions.
  EXPECT_EQ(text_of(h.broadcast(target.ptr(), py::eval("(True, False, True)").ptr(), nullptr, false)), "[1, 3]");
  // The ints 1 and 0 are not accepted as booleans, even though Python treats them as equal to True
  // and False.
  EXPECT_EQ(text_of(h.broadcast(target.ptr(), py::eval("[1, 0, 1]").ptr(), nullptr, false)),
            "error: Mask must be a list or tuple of booleans, got list with non-boolean elements");
  EXPECT_EQ(text_of(h.broadcast(target.ptr(), py::str("@").ptr(), py::int_(1).ptr(), false)),
            "error: Unsupported broadcast operation in standalone mode: @");
  // The function is applied to the leaves, and the list and the inner tuple keep their types.
  EXPECT_EQ(text_of(h.nd_map(py::eval("[1, (2, 3)]").ptr(), inc.ptr())), "[2, (3, 4)]");
  EXPECT_EQ(text_of(h.nd_map_each(py::eval("(1, 2)").ptr(), inc.ptr())), "(2, 3)");
  // 300 nested calls of recur still succeed and one more fails, which fixes the limit from both
  // sides.
  EXPECT_EQ(text_of(h.nd_recursion(py::int_(300).ptr(), down.ptr())), "300");
  EXPECT_EQ(text_of(h.nd_recursion(py::int_(301).ptr(), down.ptr())), "error: maximum ND recursion depth exceeded");
  EXPECT_EQ(text_of(h.nd_recursion_each(target.ptr(), down.ptr())), "[1, 2, 3]");
  // The depth counter must return to zero after the failed run too, or later recursions would
  // start with less room.
  EXPECT_EQ(vm::nd_recursion_depth(), 0u);
}

// Only the operator module's own functions, each in its own place, are computed without a
// call; anything else a host was given is called.
TEST_F(HostOpsTest, ReplacedOperatorsAreCalledAsGiven) {
  std::array<PyObject*, host::kOperatorCount> ops{};
  for (std::size_t i = 0; i < ops.size(); ++i) ops[i] = callables_.operators[i].get();
  py::object joiner = py::eval("lambda a, b: f'{a}|{b}'");
  // With the built-in addition the result would be 3; "1|2" proves that the given function was
  // called.
  ops[0] = joiner.ptr();                   // Add
  // operator.mul is a genuine operator function but sits in Sub's place. 3 and 4 must give 12, not
  // -1, so the index alone may not select the built-in computation.
  ops[1] = callables_.operators[2].get();  // Sub served by operator.mul
  host::ContextHost ch(context_.ptr(), ops, callables_.iter_fn.get(), callables_.contains_fn.get());
  HostHandle h = ch.handle();
  auto joined = h.call_operator(0, vm::small_int(1), vm::small_int(2));
  ASSERT_TRUE(joined);
  EXPECT_EQ(object_of(*joined).cast<std::string>(), "1|2");
  vm::release_value(*joined);
  auto product = h.call_operator(1, vm::small_int(3), vm::small_int(4));
  ASSERT_TRUE(product);
  EXPECT_EQ(*product, vm::small_int(12));
}

TEST_F(HostOpsTest, ContextWithoutUsableGlobals) {
  std::array<PyObject*, host::kOperatorCount> ops{};
  for (std::size_t i = 0; i < ops.size(); ++i) ops[i] = callables_.operators[i].get();
  // The first context has no globals attribute at all; the second has one that is a list rather
  // than a dict.
  for (const char* code : {"object()", "__import__('types').SimpleNamespace(globals=[1])"}) {
    SCOPED_TRACE(code);
    py::object context = py::eval(code);
    host::ContextHost ch(context.ptr(), ops, callables_.iter_fn.get(), callables_.contains_fn.get());
    HostHandle h = ch.handle();
    EXPECT_FALSE(*h.get_global("x"));
    // Setting a name reports success with nothing displaced.
    EXPECT_FALSE(*h.set_global("x", vm::small_int(1)));
    EXPECT_TRUE(h.remove_global("x"));
    EXPECT_FALSE(h.has_global("x"));
    // With no usable dict there is no parent to offer, so the kind is None rather than an error.
    EXPECT_EQ(h.closure_parent(nullptr).kind, ParentKind::None);
    py::dict target;
    EXPECT_TRUE(h.merge_globals_into(target.ptr()));
    EXPECT_EQ(py::len(target), 0u);
  }
  // A null context gives its own message, distinct from the one for standalone mode.
  host::ContextHost bare(nullptr, ops, callables_.iter_fn.get(), callables_.contains_fn.get());
  auto registry = bare.handle().registry();
  ASSERT_FALSE(registry);
  EXPECT_EQ(registry.error().text(), "Context not available");
}

}  // namespace
}  // namespace velmor::testing
