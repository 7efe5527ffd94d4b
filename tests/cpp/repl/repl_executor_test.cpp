// The REPL executor on the embedded interpreter, over the runtime module built in this process
// (tests/cpp/repl/runtime_module.h).
#include <gtest/gtest.h>
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "repl/repl_executor.h"
#include "tests/cpp/repl/runtime_module.h"

namespace py = pybind11;

namespace velmor::repl {
namespace {

// Once per process: a configuration directory without a file, then velmor._vorn.
void install_runtime_module() {
  static bool done = [] {
    static std::string config_home = ::testing::TempDir() + "velmor_repl_config_" + std::to_string(::getpid());
    // Both variables must be set before the module is installed, so that a configuration of the
    // user running the tests can't change the results.
    setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    unsetenv("VELMOR_CONFIG");
    test_support::install_runtime_module();
    return true;
  }();
  (void)done;
}

// Gives each test a fresh executor, while the interpreter and the runtime module are shared by the
// whole process. Whatever a test changes in the module itself must therefore be put back by that
// test.
class ReplExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    install_runtime_module();
    auto made = ReplExecutor::create();
    // A failure here skips the test body, but TearDown still runs, with executor_ null.
    ASSERT_TRUE(made) << made.error();
    executor_ = std::move(*made);
  }
  void TearDown() override {
    // The executor goes first so that a Python error left by its destruction is caught too.
    // Clearing the error afterwards keeps it from leaking into the next test.
    executor_.reset();
    EXPECT_FALSE(PyErr_Occurred());
    PyErr_Clear();
  }

  // Runs source that must succeed. On failure it records the message and returns an empty result,
  // so the test goes on; ASSERT macros can't be used in a function that returns a value.
  ExecSuccess ok(const std::string& source) {
    ExecOutcome outcome = executor_->execute(source);
    EXPECT_TRUE(outcome) << source << ": " << (outcome ? "" : outcome.error());
    return outcome ? *outcome : ExecSuccess{};
  }
  // The counterpart of ok: returns the error message, or an empty string if the source
  // unexpectedly succeeded.
  std::string failure(const std::string& source) {
    ExecOutcome outcome = executor_->execute(source);
    EXPECT_FALSE(outcome) << source << " gave " << (outcome ? outcome->text : "");
    return outcome ? "" : outcome.error();
  }

  std::unique_ptr<ReplExecutor> executor_;
};

TEST_F(ReplExecutorTest, ResultDisplaysAndKinds) {
  const struct {
    const char* source;
    const char* text;
    ResultKind kind;
  } cases[] = {
      {"1 + 2", "3", ResultKind::Int},
      {"0.1 + 0.2", "0.30000000000000004", ResultKind::Float},
      {"1e10", "10000000000", ResultKind::Float},
      {"2.0 * 3", "6.0", ResultKind::Float},
      {"-0.0", "-0.0", ResultKind::Float},
      {"2 ** 70", "1180591620717411303424", ResultKind::Int},
      {"-7", "-7", ResultKind::Int},
      {"\"hi\"", "'hi'", ResultKind::String},
      {"None", "", ResultKind::None},
      {"1 < 2", "True", ResultKind::Bool},
      {"[1, 2]", "[1, 2]", ResultKind::Other},
      {"1.5e-7", "0.00000015", ResultKind::Float},
      {"1e308 * 10", "inf", ResultKind::Float},
      {"-1e308 * 10", "-inf", ResultKind::Float},
      {"1e308 * 10 * 0", "NaN", ResultKind::Float},
  };
  // Text and kind are checked apart because the text alone doesn't tell the kind: 1e10 shows as
  // "10000000000", without a point, and is still a Float.
  for (const auto& c : cases) {
    ExecSuccess shown = ok(c.source);
    EXPECT_EQ(shown.text, c.text) << c.source;
    EXPECT_EQ(shown.kind, c.kind) << c.source;
  }
  // Written out in full, 1e300 is a 1 followed by 300 more digits, hence 301 characters.
  EXPECT_EQ(ok("1e300").text.size(), 301u);
}

TEST_F(ReplExecutorTest, UnderscoreHoldsTheLastResult) {
  EXPECT_EQ(ok("1 + 2").text, "3");
  ExecSuccess again = ok("_");
  EXPECT_EQ(again.text, "3");
  EXPECT_EQ(again.kind, ResultKind::Int);
  // An assignment replaces _ as well: it held 3 until here and is None afterwards.
  ok("x = None");
  EXPECT_EQ(ok("_ == None").text, "True");
  ok("7");
  ok("pragma(\"tco\", True)");  // a pragma alone leaves _ alone
  EXPECT_EQ(ok("_").text, "7");
}

TEST_F(ReplExecutorTest, DecimalShowsWithItsSuffix) {
  // The context is set up by the first execution, so a statement has to run before the globals can
  // be reached.
  ok("1");
  py::dict globals = py::handle(executor_->context()).attr("globals");
  // The value is put straight into the dict that executed code looks names up in, so "d" resolves
  // in the next statement. Decimal keeps the trailing zero of "1.50", and the display must too.
  globals["d"] = py::module_::import("decimal").attr("Decimal")("1.50");
  ExecSuccess shown = ok("d");
  EXPECT_EQ(shown.text, "1.50d");
  EXPECT_EQ(shown.kind, ResultKind::Float);
}

TEST_F(ReplExecutorTest, ErrorsBecomeMessages) {
  EXPECT_EQ(failure("undefined_xyz"), "NameError: name 'undefined_xyz' is not defined");
  const std::string report = failure("x = = 2");
  // Only the first line is searched for the position, since the source excerpt and the caret
  // follow on later lines.
  const std::string head = report.substr(0, report.find('\n'));
  EXPECT_NE(head.find(" at line 1, column "), std::string::npos) << report;
  EXPECT_NE(report.find("\n    1 | x = = 2\n      | "), std::string::npos) << report;
  EXPECT_EQ(report.back(), '\n');
  EXPECT_NE(report.find('^'), std::string::npos);
  const std::string unclosed = failure("f(1, 2");
  EXPECT_EQ(unclosed.find("Missing"), 0u) << unclosed;
  // A call to exit comes back as an error text with its code; it must not end the process.
  EXPECT_EQ(failure("exit(3)"), "exit(3)");
  // rfind with position 0 can match only at the start, which makes it a prefix test.
  EXPECT_EQ(failure("1 / 0").rfind("ZeroDivisionError", 0), 0u);
  EXPECT_EQ(failure("return 1").find("@at:"), std::string::npos);
}

TEST_F(ReplExecutorTest, DeepNestingIsRefusedNotOverflowed) {
  for (const char* pair : {"()", "[]"}) {
    // 100000 levels would exhaust the stack of an unbounded recursive parser and kill the test
    // process, so the refusal has to come as an ordinary error.
    const std::string source = std::string(100000, pair[0]) + "1" + std::string(100000, pair[1]);
    EXPECT_FALSE(failure(source).empty());
  }
  EXPECT_EQ(ok("1 + 1").text, "2");
}

TEST_F(ReplExecutorTest, Pragmas) {
  EXPECT_EQ(ok("pragma(\"OPTIMIZE\", 2)").text, "");
  EXPECT_EQ(failure("pragma(\"nope\", 1)"),
            "Unknown pragma directive: 'nope'. Known: optimize, warning, inline, pure, cache, debug, tco, jit, "
            "nd_mode, nd_workers, nd_memoize, nd_batch_size");
  EXPECT_EQ(failure("pragma(1, 2)"), "pragma directive must be a string");
  // The analysis checks a pragma's value before the executor sees the statement.
  EXPECT_EQ(failure("pragma(\"tco\")"), "Pragma 'tco' requires a value");
  EXPECT_FALSE(failure("pragma(\"optimize\", 9)").empty());
  EXPECT_EQ(ok("pragma(\"nd_workers\", 3)\n40 + 2").text, "42");
  // The value must arrive in the context, not just be accepted.
  EXPECT_EQ(py::handle(executor_->context()).attr("nd_workers").cast<int>(), 3);
}

TEST_F(ReplExecutorTest, AFailingStatementKeepsTheBindingsBeforeIt) {
  // Statements take effect one by one with no rollback: a and b stay bound, and c is never
  // reached.
  failure("a = 1\nb = 2\nundefined_q\nc = 3");
  const std::vector<std::string> names = executor_->user_names();
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ok("a + b").text, "3");
}

TEST_F(ReplExecutorTest, ViewsLeaveOutTheSetUpNames) {
  ok("zeta = 1\nalpha = \"" + std::string(100, 'x') + "\"\n_hidden = 2");
  // Names come sorted, not in order of assignment, and one with a leading underscore is left out.
  EXPECT_EQ(executor_->user_names(), (std::vector<std::string>{"alpha", "zeta"}));
  const std::vector<VariableRow> rows = executor_->variable_rows();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].name, "alpha");
  EXPECT_EQ(rows[0].type_name, "str");
  // The cut applies to the repr with its quote: 1 + 56 characters and three dots make 60.
  EXPECT_EQ(rows[0].value_text, "'" + std::string(56, 'x') + "...");
  EXPECT_EQ(executor_->variable_detail("zeta"), "zeta: int = 1");
  EXPECT_EQ(executor_->variable_detail("nothing"), std::nullopt);
  // A cut that would split a character falls before it.
  ok("wide = \"" + std::string(55, 'y') + "\u00e9\u00e9\u00e9\"");
  for (const VariableRow& row : executor_->variable_rows()) {
    if (row.name == "wide") {
      // The quote and 55 y take 56 bytes and the first é takes bytes 57 and 58, so a cut after 57
      // would split it and moves back to 56.
      EXPECT_EQ(row.value_text, "'" + std::string(55, 'y') + "...");
    }
  }
}

TEST_F(ReplExecutorTest, TheDefaultConfigurationLoadsTheAutoModules) {
  ok("1");
  py::dict globals = py::handle(executor_->context()).attr("globals");
  EXPECT_TRUE(globals.contains("io"));
  EXPECT_TRUE(globals.contains("print"));
}

TEST_F(ReplExecutorTest, AFailedSetUpIsTriedAgain) {
  py::module_ runtime = py::module_::import("velmor._vorn");
  py::object registry = runtime.attr("Registry");
  // The replacement raises ZeroDivisionError when called, which makes the set-up fail during
  // execution.
  runtime.attr("Registry") = py::eval("lambda ctx: 1 / 0");
  const std::string first = failure("1");
  // Restored before any check, because the module is shared with the other tests and with the
  // retry below.
  runtime.attr("Registry") = registry;
  EXPECT_EQ(first, "Failed to initialize context: ZeroDivisionError: division by zero");
  EXPECT_EQ(ok("1").text, "1");
}

TEST_F(ReplExecutorTest, FailuresInsideReprBecomeMessages) {
  ok("1");
  py::dict globals = py::handle(executor_->context()).attr("globals");
  // The class is defined by Python directly in the executor's globals, so only showing the value
  // fails, not running the statement.
  py::exec("class Bad:\n  def __repr__(self): raise ValueError('no')\nbad = Bad()\n", globals);
  EXPECT_EQ(failure("bad"), "Failed to get repr: ValueError: no");
  EXPECT_EQ(ok("2").text, "2");
}

TEST_F(ReplExecutorTest, RunsWithTheInterpreterLockReleased) {
  // Both results are declared outside the block so they can be checked once the lock is held
  // again. Inside it no Python object may be touched directly; the executor has to take the lock
  // itself.
  ExecOutcome outcome;
  std::vector<std::string> names;
  {
    py::gil_scoped_release released;  // as the REPL's loop calls it
    outcome = executor_->execute("n = 6 * 7\nn");
    names = executor_->user_names();
  }
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->text, "42");
  EXPECT_EQ(names, std::vector<std::string>{"n"});
}

TEST_F(ReplExecutorTest, BytecodeDumpListsEachStatement) {
  auto analysed = executor_->analyse("x = 1\nx + 2");
  ASSERT_TRUE(analysed) << analysed.error();
  // The dump works from the analysed statements; nothing has been executed here.
  auto dump = executor_->bytecode_dump(*analysed);
  ASSERT_TRUE(dump) << dump.error();
  EXPECT_EQ(dump->rfind("=== Bytecode ===\nStatement #1\nInstructions:\n    0: Instruction { op: ", 0), 0u) << *dump;
  EXPECT_NE(dump->find("\nStatement #2\n"), std::string::npos) << *dump;
  EXPECT_NE(dump->find("Names: [\"x\"]\n\n"), std::string::npos) << *dump;
  EXPECT_NE(dump->find("\nConstants: "), std::string::npos) << *dump;
  EXPECT_FALSE(executor_->analyse("x = = 1"));
}

TEST(FloatDisplay, PlainNotation) {
  EXPECT_EQ(float_display(0.5), "0.5");
  EXPECT_EQ(float_display(123.25), "123.25");
  EXPECT_EQ(float_display(1e16), "10000000000000000");
  EXPECT_EQ(float_display(-2.5e-3), "-0.0025");
  // Just below 1e10 in size a whole number keeps its ".0", while 1e10 itself is shown without it.
  EXPECT_EQ(float_display(-9999999999.0), "-9999999999.0");
}

}  // namespace
}  // namespace velmor::repl
