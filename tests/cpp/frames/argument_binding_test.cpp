/*
 * Binds call arguments to the locals of small hand-made code objects and compares the result as
 * text. For each table row, a loop evaluates the Python expressions, takes a frame from a new
 * pool, calls bind_arguments, compares the locals and releases the frame. A second test binds the
 * same code three times to show that its stored defaults survive the calls.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frames_fixture.h"
#include "runtime/frames/argument_binding.h"
#include "runtime/frames/frame.h"

namespace velmor::vm {
namespace {

using testing::FramesTest;

// Stands for the unbound marker twice: as a default in the table and as the text that show_all
// gives for a local holding it.
constexpr const char* kUnbound = "<unbound>";

struct BindCase {
  const char* what;
  uint64_t nargs;
  // The slot that collects surplus positionals as a list, or -1 for none. With index 1, arguments
  // 1, 2, 3 give slot 0 the value 1 and slot 1 the list [2, 3].
  int32_t vararg_idx;
  // May be smaller than nargs, as in the last row, where three parameters meet a single slot.
  uint64_t nlocals;
  std::vector<std::string> names;
  std::vector<const char*> defaults;  // Python expressions, or kUnbound
  std::vector<const char*> args;      // Python expressions
  const char* kwargs;                 // a dict expression, or null
  std::vector<std::string> expected;  // the locals afterwards
};

TEST_F(FramesTest, BindArgumentsTable) {
  // Handles (object()) among the arguments make a leaked or double-released argument show up
  // in the live counts checked at the end of the test.
  const BindCase cases[] = {
      {"one argument takes the default", 2, -1, 2, {"a", "b"}, {"2"}, {"1"}, nullptr, {"1", "2"}},
      {"positional beats the default", 2, -1, 2, {"a", "b"}, {"2"}, {"1", "3"}, nullptr, {"1", "3"}},
      {"surplus is released", 2, -1, 2, {"a", "b"}, {"2"}, {"1", "3", "object()"}, nullptr, {"1", "3"}},
      {"missing parameter stays nil", 2, -1, 2, {"a", "b"}, {"2"}, {}, nullptr, {"nil", "2"}},
      {"varargs collect the rest", 2, 1, 2, {"a", "rest"}, {}, {"1", "2", "3"}, nullptr, {"1", "[2, 3]"}},
      {"varargs empty", 2, 1, 2, {"a", "rest"}, {}, {"1"}, nullptr, {"1", "[]"}},
      {"keyword overrides positional", 2, -1, 2, {"a", "b"}, {"2"}, {"1", "object()"}, "{'b': 5}", {"1", "5"}},
      {"keyword None takes the default", 2, -1, 2, {"a", "b"}, {"2"}, {"1"}, "{'b': None}", {"1", "2"}},
      {"positional None stays nil", 2, -1, 2, {"a", "b"}, {"1", "2"}, {"None"}, nullptr, {"nil", "2"}},
      {"unknown and non-str keywords are ignored", 2, -1, 2, {"a", "b"}, {"2"}, {"1"}, "{'z': 1, 7: 1}", {"1", "2"}},
      {"keyword may set any local", 1, -1, 3, {"a", "t", "u"}, {}, {"1"}, "{'u': 'x'}", {"1", "nil", "'x'"}},
      {"unbound marker is kept", 2, -1, 2, {"a", "b"}, {kUnbound}, {"1"}, nullptr, {"1", kUnbound}},
      {"keyword None before an unbound default", 2, -1, 2, {"a", "b"}, {kUnbound}, {"1"}, "{'b': None}",
       {"1", kUnbound}},
      {"varargs with surplus take no default", 3, 2, 3, {"a", "b", "rest"}, {"1", "2"},
       {"5", "6", "7", "8", "9"}, nullptr, {"5", "6", "[7, 8, 9]"}},
      {"varargs without arguments take defaults", 3, 2, 3, {"a", "b", "rest"}, {"1", "2"}, {}, nullptr,
       {"1", "2", "[]"}},
      {"keyword sets the variadic slot", 2, 1, 2, {"a", "rest"}, {}, {"1", "2"}, "{'rest': 'r'}", {"1", "'r'"}},
      {"parameter after varargs only by keyword", 3, 1, 3, {"a", "rest", "k"}, {}, {"1", "2"}, "{'k': 3}",
       {"1", "[2]", "3"}},
      {"more defaults than parameters", 1, -1, 1, {"a"}, {"7", "8"}, {}, nullptr, {"7"}},
      {"slots beyond nlocals are never written", 3, -1, 1, {"a"}, {"1", "2", "3"}, {"object()", "object()"},
       "{'a': 4}", {"4"}},
  };
  for (const BindCase& c : cases) {
    std::vector<Value> defaults;
    // The comparison is by text, through std::string, not by pointer. The marker is a runtime
    // value, so it is put in directly instead of being evaluated.
    for (const char* d : c.defaults) defaults.push_back(std::string(d) == kUnbound ? kUnboundMarker : value_of(d));
    CodeRef code = make_code(c.nargs, c.vararg_idx, c.nlocals, std::move(defaults), c.names);
    std::vector<Value> args;
    for (const char* a : c.args) args.push_back(value_of(a));
    // A null expression passes a null kwargs pointer, the case of a call without keywords.
    PyRef kwargs = c.kwargs ? eval(c.kwargs) : PyRef();

    FramePool pool;
    Frame frame = reuse_frame(pool, code);
    // The loop does not release args afterwards: binding takes them over, including those that
    // find no slot.
    bind_arguments(frame, registry_.get(), args.data(), args.size(), kwargs.get());
    // EXPECT, not ASSERT, so that a failing row still reaches release_frame and the live counts
    // stay meaningful.
    EXPECT_EQ(show_all(frame.locals), c.expected) << c.what;
    release_frame(pool, std::move(frame), registry_.get());
  }
}

// Each call's release gives up the reference in its local. Were the default moved or borrowed
// instead of retained, a later round would not find the same object in place.
TEST_F(FramesTest, DefaultsAreRetainedNotMoved) {
  CodeRef code = make_code(1, -1, 1, {value_of("object()")}, {"a"});
  FramePool pool;
  for (int call = 0; call < 3; ++call) {
    Frame frame = reuse_frame(pool, code);
    bind_arguments(frame, registry_.get(), nullptr, 0, nullptr);
    EXPECT_TRUE(frame.locals[0].is(Tag::Handle));
    EXPECT_TRUE(value_is(frame.locals[0], code->defaults[0].get()));
    release_frame(pool, std::move(frame), registry_.get());
  }
}

}  // namespace
}  // namespace velmor::vm
