// Error table of the transforms: exact texts and offsets, the first error in source order, the
// nesting cap at its boundary, and the position-marker reader.
#include <functional>
#include <string>
#include <string_view>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <pthread.h>

#include "core/parser/error_position.h"
#include "core/parser/transform_helpers.h"
#include "transform_fixture.h"

namespace velmor::parser {
namespace {

using testing::transform_text;

struct ErrorRow {
  std::string_view source;
  std::string_view error;
};

constexpr ErrorRow kErrorRows[] = {
    // Control flow, checked on the finished tree.
    {"return 1", "@at:0 Compilation error: SyntaxError: 'return' outside function"},
    {"x = 1\nbreak", "@at:6 Compilation error: SyntaxError: 'break' outside loop"},
    {"continue", "@at:0 Compilation error: SyntaxError: 'continue' outside loop"},
    {"while x { (a) => { break } }", "@at:19 Compilation error: SyntaxError: 'break' outside loop"},
    {"for x in { continue } { 1 }", "@at:11 Compilation error: SyntaxError: 'continue' outside loop"},
    {"while x { continue }\nbreak", "@at:21 Compilation error: SyntaxError: 'break' outside loop"},
    {"match x { _ => { return } }", "@at:17 Compilation error: SyntaxError: 'return' outside function"},
    {"try { a } except { _ => { break } }", "@at:26 Compilation error: SyntaxError: 'break' outside loop"},
    {"x = 1\nreturn 2\nbreak", "@at:6 Compilation error: SyntaxError: 'return' outside function"},
    // A method's body and a nested broadcast's (each a lambda's) leave the loop around them; a
    // default value stands outside its function's body.
    {"while x { struct S { m(self) => { break } } }", "@at:34 Compilation error: SyntaxError: 'break' outside loop"},
    {"while x { union U { A; m(self) => { continue } } }",
     "@at:36 Compilation error: SyntaxError: 'continue' outside loop"},
    {"while x { y = xs.[.[ if a { break } else { 1 } ]] }",
     "@at:28 Compilation error: SyntaxError: 'break' outside loop"},
    {"f = (x = if a { return 1 } else { 2 }) => { x }",
     "@at:16 Compilation error: SyntaxError: 'return' outside function"},
    // Calls and the import statement form.
    {"(f)(1)", "@at:0 Call without function"},
    {"y = (f)(1)", "@at:4 Call without function"},
    {"import('a.b')", "@at:7 ambiguous module name 'a.b', use: name = import(\"a.b\")"},
    {"import('.a.b')", "@at:7 ambiguous module name '.a.b', use: name = import(\".a.b\")"},
    {"import('')", "@at:7 import: empty module spec"},
    {"import('..')", "@at:7 import: empty module spec"},
    // Special attributes: a read or write points at the name, a method call at its dot.
    {"o.__class__", "@at:2 Compilation error: SyntaxError: special attribute '__class__' is not accessible from Velmor"},
    {"o.__init__(1)", "@at:1 Compilation error: SyntaxError: special attribute '__init__' is not accessible from Velmor"},
    {"o.__dict__ = 1", "@at:2 Compilation error: SyntaxError: special attribute '__dict__' is not accessible from Velmor"},
    {"o.x.__globals__.y = 1",
     "@at:4 Compilation error: SyntaxError: special attribute '__globals__' is not accessible from Velmor"},
    {"f(k=o.__mro__)", "@at:6 Compilation error: SyntaxError: special attribute '__mro__' is not accessible from Velmor"},
    {"(a = o.__new__) => {}",
     "@at:7 Compilation error: SyntaxError: special attribute '__new__' is not accessible from Velmor"},
    {"x.[.[f.__code__]]",
     "@at:7 Compilation error: SyntaxError: special attribute '__code__' is not accessible from Velmor"},
    // The first error in source order wins; an error in an operand is the whole result.
    {"a + (b.__class__)", "@at:7 Compilation error: SyntaxError: special attribute '__class__' is not accessible from Velmor"},
    {"f(o.__class__, p.__dict__)",
     "@at:4 Compilation error: SyntaxError: special attribute '__class__' is not accessible from Velmor"},
    // Assignment: the value is transformed before decorators and targets.
    {"@d a = b = 1", "@at:0 decorators not supported on chained assignments"},
    {"@d a = b = o.__class__",
     "@at:13 Compilation error: SyntaxError: special attribute '__class__' is not accessible from Velmor"},
    // Members without a store form are refused inside targets instead of being passed over.
    {"o.m().x = v", "@at:1 Compilation error: SyntaxError: cannot assign through a method call in an assignment target"},
    {"a[0](1).x = v", "@at:4 Compilation error: SyntaxError: cannot assign through a call in an assignment target"},
    {"a.[+ 1].x = v", "@at:1 Compilation error: SyntaxError: cannot assign through a broadcast in an assignment target"},
    {"a[1].[2:3] = v", "@at:4 Compilation error: SyntaxError: cannot assign through a full slice in an assignment target"},
    // ND map needs a function or an argument list.
    {"~> obj.method", "@at:0 nd_map: no arguments or function found"},
};

TEST(TransformErrors, EveryRowFailsWithItsText) {
  for (const ErrorRow& row : kErrorRows) {
    EXPECT_EQ(transform_text(row.source), row.error) << "source: " << row.source;
  }
}

// The control-flow check belongs to transform_to_ir; transform_node alone leaves it to callers.
TEST(TransformErrors, TransformNodeLeavesControlFlowToTheCaller) {
  testing::ParsedSource parsed{"break"};
  TransformResult tree = transform_node(parsed.root(), parsed.source());
  ASSERT_TRUE(tree.has_value());
  TransformStatus status = check_control_flow(*tree, false, false);
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error(), "@at:0 Compilation error: SyntaxError: 'break' outside loop");
  EXPECT_TRUE(check_control_flow(*tree, false, true).has_value());
}

// A body left through an error gives its place back: the jumps lowered after it are judged where
// they stand.
TEST(TransformErrors, BodiesLeftByAnErrorPlaceNothingAfter) {
  EXPECT_EQ(transform_text("f = () => { while x { o.__class__ } }"),
            "@at:24 Compilation error: SyntaxError: special attribute '__class__' is not accessible from Velmor");
  EXPECT_EQ(jump_places().function_bodies, 0u);
  EXPECT_EQ(jump_places().loop_bodies, 0u);
  EXPECT_EQ(transform_text("break"), "@at:0 Compilation error: SyntaxError: 'break' outside loop");
  EXPECT_EQ(transform_text("return 1"), "@at:0 Compilation error: SyntaxError: 'return' outside function");
}

std::string nested_groups(int depth) {
  return std::string(depth, '(') + "1" + std::string(depth, ')');
}

// source_file, statement, each group, literal and number are one activation each: 996 groups
// reach exactly 1000, one more group cannot enter the number at offset 997, two more not the
// literal around it, three more not the innermost group (which starts where the literal did).
TEST(TransformErrors, NestingCapAtItsBoundaryAndRecovery) {
  EXPECT_EQ(transform_text(nested_groups(996)), "Int(1)");
  EXPECT_EQ(transform_nesting_depth(), 0u);
  EXPECT_EQ(transform_text(nested_groups(997)), "@at:997 maximum expression nesting depth exceeded (1000)");
  EXPECT_EQ(transform_nesting_depth(), 0u);
  EXPECT_EQ(transform_text(nested_groups(998)), "@at:998 maximum expression nesting depth exceeded (1000)");
  EXPECT_EQ(transform_nesting_depth(), 0u);
  EXPECT_EQ(transform_text(nested_groups(999)), "@at:998 maximum expression nesting depth exceeded (1000)");
  EXPECT_EQ(transform_nesting_depth(), 0u);
  EXPECT_EQ(transform_text("(1)"), "Int(1)");
}

// Runs body on a thread with a stack of the given size and waits for it. The transforms use a
// few KB of native stack per nesting level in optimised builds, several times that under the
// sanitizers; a roomy stack keeps the cap tests about the cap on every build flavour.
void run_with_stack(std::size_t bytes, const std::function<void()>& body) {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, bytes);
  pthread_t thread;
  auto trampoline = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attributes, trampoline, const_cast<std::function<void()>*>(&body)), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

// Every construct that nests through recursion stops at the cap with the nesting error, however
// deep the input, and leaves the thread's counter at zero.
TEST(TransformErrors, DeepNestingOfEveryKindStopsAtTheCap) {
  struct Shape {
    std::string_view open;
    std::string_view leaf;
    std::string_view close;
  };
  const Shape shapes[] = {
      {"(", "1", ")"},          {"-", "1", ""},           {"not ", "x", ""},         {"a[", "1", "]"},
      {"x[1:", "1", "]"},       {"f(", "1", ")"},         {"f(k=", "1", ")"},        {"o.m(", "1", ")"},
      {"[", "1", "]"},          {"set(", "1", ")"},       {"{k: ", "1", "}"},        {"dict(k=", "1", ")"},
      {"dict((1, ", "1", "))"}, {"{ ", "1", " }"},        {"() => { ", "1", " }"},   {"(a = ", "1", ") => {}"},
      {"if c { ", "1", " }"},   {"x.[", "+ 1", "]"},      {"with a = b { ", "1", " }"},
      {"try { ", "1", " }"},    {"f'{", "1", "}'"},       {"match v { _ => { ", "1", " } }"},
      {"struct S { m() => { ", "1", " } }"},              {"union U { A\n m() => { ", "1", " } }"},
  };
  run_with_stack(std::size_t{64} << 20, [&] {
    for (const Shape& shape : shapes) {
      std::string source;
      for (int i = 0; i < 1500; ++i) source += shape.open;
      source += shape.leaf;
      for (int i = 0; i < 1500; ++i) source += shape.close;
      testing::ParsedSource parsed{source};
      TransformResult result = transform_to_ir(parsed.root(), parsed.source());
      ASSERT_FALSE(result.has_value()) << shape.open;
      EXPECT_NE(result.error().find("maximum expression nesting depth exceeded (1000)"), std::string::npos)
          << shape.open << ": " << result.error().substr(0, 120);
      EXPECT_EQ(transform_nesting_depth(), 0u);
    }
  });
}

// Nested broadcasts recurse without passing through transform_node, yet they are capped too.
TEST(TransformErrors, NestedBroadcastsAreCapped) {
  std::string deep = "x";
  for (int i = 0; i < 1200; ++i) deep += ".[";
  deep += "+ 1";
  for (int i = 0; i < 1200; ++i) deep += "]";
  run_with_stack(std::size_t{64} << 20, [&] {
    std::string text = transform_text(deep);
    EXPECT_NE(text.find("maximum expression nesting depth exceeded (1000)"), std::string::npos) << text.substr(0, 80);
    EXPECT_EQ(transform_nesting_depth(), 0u);
  });
}

// A chain built link by link inside one activation (members, comparisons, chained targets,
// decorators, with bindings) nests the tree one level per link, so each link counts against
// the cap like a nested activation. At top level source_file, statement and the chain's own
// node hold three levels: the longest chain that fits passes, and one more link, or 10^5 links
// (10^6 for the four kinds of the original crash), fail with the nesting message at the node
// that could not be entered. Targets,
// decorators and with bindings are taken from the right, so there the failing node moves with
// the length.
TEST(TransformErrors, ChainLinksCountAgainstTheCap) {
  struct Chain {
    std::string_view head;
    std::string_view link;
    std::string_view tail;
    int longest;  // links that still fit
    std::size_t (*failure_offset)(std::size_t links);
    bool million = false;
  };
  const Chain chains[] = {
      {"x", ".a", "", 997, [](std::size_t) -> std::size_t { return 1 + 997 * 2; }, true},
      {"x", "[0]", "", 995, [](std::size_t) -> std::size_t { return 1 + 995 * 3 + 1; }, true},  // the 0 of the next link
      {"f", "()", "", 998, [](std::size_t) -> std::size_t { return 1 + 998 * 2; }, true},      // f() is the call itself
      {"x", ".m()", "", 997, [](std::size_t) -> std::size_t { return 1 + 997 * 4; }},
      {"a", " < a", "", 997, [](std::size_t) -> std::size_t { return 1 + 997 * 4 + 3; }, true},  // the operand after it
      {"", "a = ", "1", 995, [](std::size_t n) -> std::size_t { return (n - 996) * 4; }},
      {"x", ".a", " = 1", 995, [](std::size_t) -> std::size_t { return 1 + 995 * 2; }},
      {"", "@d ", "x = 1", 994,
       [](std::size_t n) -> std::size_t { return n == 995 ? 995 * 3 : (n - 996) * 3 + 1; }},  // the target, or a name
      {"with a = b", ", a = b", " { 1 }", 993,
       [](std::size_t n) -> std::size_t { return n == 994 ? 10 + 994 * 7 + 3 : 10 + 996 * 7 + 6; }},  // body, value
  };
  const std::string message = "maximum expression nesting depth exceeded (1000)";
  auto source_of = [](const Chain& c, std::size_t links) {
    std::string source(c.head);
    source.reserve(source.size() + c.link.size() * links + c.tail.size());
    for (std::size_t i = 0; i < links; ++i) source += c.link;
    source += c.tail;
    return source;
  };
  for (const Chain& c : chains) {
    SCOPED_TRACE(std::string(c.link));
    {
      testing::ParsedSource parsed{source_of(c, static_cast<std::size_t>(c.longest))};
      TransformResult result = transform_to_ir(parsed.root(), parsed.source());
      EXPECT_TRUE(result.has_value()) << result.error();
    }
    EXPECT_EQ(transform_nesting_depth(), 0u);
    std::vector<std::size_t> lengths{static_cast<std::size_t>(c.longest) + 1, 100'000};
    if (c.million) lengths.push_back(1'000'000);
    for (std::size_t links : lengths) {
      testing::ParsedSource parsed{source_of(c, links)};
      ASSERT_FALSE(parsed.has_syntax_error()) << links;
      TransformResult result = transform_to_ir(parsed.root(), parsed.source());
      ASSERT_FALSE(result.has_value()) << links;
      EXPECT_EQ(result.error(), "@at:" + std::to_string(c.failure_offset(links)) + " " + message) << links;
      EXPECT_EQ(transform_nesting_depth(), 0u);
    }
  }
}

// Each thread counts its own nesting; the with counter is shared and never repeats.
TEST(TransformErrors, ThreadsShareOnlyTheWithCounter) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 50;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &names] {
      EXPECT_EQ(transform_text(nested_groups(996)), "Int(1)");
      for (int i = 0; i < kPerThread; ++i) {
        ir::IR block = testing::transform_statement("with f = g { h }");
        const ir::IR& store = block.op().args[0];
        names[t].push_back(store.op().args[0].list()[0].ref().name);
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> distinct;
  for (const auto& list : names) distinct.insert(list.begin(), list.end());
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
}

TEST(ErrorPosition, FormatsMarkers) {
  EXPECT_EQ(format_error_at(12, "boom"), "@at:12 boom");
  EXPECT_EQ(syntax_error_at(3, "'break' outside loop"), "@at:3 Compilation error: SyntaxError: 'break' outside loop");
}

TEST(ErrorPosition, SplitsOnlyWellFormedMarkers) {
  struct Row {
    std::string_view text;
    std::optional<std::uint64_t> offset;
    std::string_view rest;
  };
  const Row rows[] = {
      {"@at:12 message here", 12, "message here"},
      {"@at:+7 x", 7, "x"},
      {"@at:18446744073709551615 max", UINT64_MAX, "max"},
      {"@pragma:5 bad pragma", 5, "bad pragma"},
      {"@at:12message", std::nullopt, "@at:12message"},
      {"@at:1a x", std::nullopt, "@at:1a x"},
      {"@at:-3 x", std::nullopt, "@at:-3 x"},
      {"@at:++7 x", std::nullopt, "@at:++7 x"},
      {"@at: x", std::nullopt, "@at: x"},
      {"@at:18446744073709551616 x", std::nullopt, "@at:18446744073709551616 x"},
      {"plain message", std::nullopt, "plain message"},
  };
  for (const Row& row : rows) {
    ErrorPosition position = split_error_position(row.text);
    EXPECT_EQ(position.offset, row.offset) << row.text;
    EXPECT_EQ(position.rest, row.rest) << row.text;
  }
}

TEST(ErrorPosition, StripsTheSyntaxErrorPrefixAndTrimsOnlyThen) {
  EXPECT_EQ(strip_error_prefix("@at:3 Compilation error: SyntaxError:   'break' outside loop \n"),
            "'break' outside loop");
  EXPECT_EQ(strip_error_prefix("@at:3  Call without function "), " Call without function ");
  EXPECT_EQ(strip_error_prefix("Compilation error: SyntaxError: bare"), "bare");
  EXPECT_EQ(strip_error_prefix("@pragma:9 unknown pragma"), "unknown pragma");
}

}  // namespace
}  // namespace velmor::parser
