/*
 * Python snippets are run to raise real exceptions, which are fetched and turned into VMErrors,
 * and VMErrors are turned back into a Python type and argument. The first direction is checked by
 * code, text, class chain and exit status, the second by the exception type and the repr of its
 * argument. The two are not inverse: a user exception keeps its class names as a VMError but
 * returns to Python as a RuntimeError. The snippets of one test share a single globals dict, so a
 * name bound by one run is there for the next.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/value/py_error_mapping.h"
#include "values_fixture.h"

namespace velmor::vm {
namespace {

using testing::VmContextTest;

class ErrorMappingTest : public VmContextTest {
 protected:
  void SetUp() override {
    VmContextTest::SetUp();
    globals_ = PyRef::steal(PyDict_New());
    // PyEval_GetBuiltins gives a borrowed reference and the dict takes its own, so nothing is
    // released here.
    PyDict_SetItemString(globals_.get(), "__builtins__", PyEval_GetBuiltins());
    // Each class reaches a different path: B has a user-defined base, TV fits two built-in
    // mappings at once, Quit bypasses Exception, and Mute raises when its text is asked for.
    run(R"(
import io, sys
class A(Exception): pass
class B(A): pass
class TV(TypeError, ValueError): pass
class Quit(BaseException): pass
class Mute(Exception):
    def __str__(self): raise ValueError("no text")
)");
  }
  void TearDown() override {
    // The dict and the classes in it are let go before the base fixture tears down.
    globals_.reset();
    VmContextTest::TearDown();
  }
  void run(const char* source) {
    PyRef r = PyRef::steal(PyRun_String(source, Py_file_input, globals_.get(), globals_.get()));
    if (!r) PyErr_Print();
    // A fatal assertion returns from this helper only, so the calling test carries on after a
    // failed snippet. PyErr_Print has by then cleared the pending error.
    ASSERT_TRUE(r);
  }
  // The exception that `raise <expression>` raises.
  PyError raised(const std::string& expression) {
    std::string source = "raise " + expression;
    PyRef r = PyRef::steal(PyRun_String(source.c_str(), Py_file_input, globals_.get(), globals_.get()));
    // A null result is the expected outcome here: it means the snippet left an exception pending
    // for fetch to take.
    EXPECT_FALSE(r);
    return PyError::fetch();
  }
  PyRef globals_;
};

TEST_F(ErrorMappingTest, PythonExceptionsBecomeVmErrors) {
  // Where classes overlap, the choice matters. TV is both a TypeError and a ValueError and gets 4,
  // the TypeError code; RecursionError gets its own 6 although it derives from RuntimeError, while
  // NotImplementedError falls back to RuntimeError's 5. The text is str() of the exception, so
  // KeyError('k') gives 'k' with its quotes. For code 13 the class name is put in front, even when
  // the text is empty.
  struct Case {
    std::string raise;
    int code;
    std::string text;
  } cases[] = {
      {"TypeError('t')", 4, "t"},
      {"TV('both')", 4, "both"},
      {"NameError('n')", 2, "n"},
      {"ZeroDivisionError('z')", 10, "z"},
      {"IndexError('i')", 8, "i"},
      {"KeyError('k')", 9, "'k'"},
      {"ValueError('v')", 7, "v"},
      {"UnicodeDecodeError('utf-8', b'\\xff', 0, 1, 'bad')", 7,
       "'utf-8' codec can't decode byte 0xff in position 0: bad"},
      {"AttributeError('a')", 3, "a"},
      {"RecursionError('deep')", 6, "deep"},
      {"MemoryError()", 11, ""},
      {"RuntimeError('r')", 5, "r"},
      {"NotImplementedError('later')", 5, "later"},
      {"KeyboardInterrupt()", 14, ""},
      {"Quit('x')", 13, "Quit: x"},
      {"GeneratorExit()", 13, "GeneratorExit: "},
      {"Mute()", 12, "<exception str() failed>"},
  };
  for (const Case& c : cases) {
    VMError e = pyerr_to_vm_error(raised(c.raise));
    EXPECT_EQ(e.code(), c.code) << c.raise;
    EXPECT_EQ(e.text(), c.text) << c.raise;
    // This also covers Mute, whose failing __str__ raises a second error during the conversion.
    EXPECT_FALSE(PyErr_Occurred());
  }
}

TEST_F(ErrorMappingTest, UserExceptionsCarryTheirClassChain) {
  VMError a = pyerr_to_vm_error(raised("A('first')"));
  EXPECT_EQ(a.kind(), VMErrorKind::UserException);
  EXPECT_EQ(a.type_name(), "A");
  // The chain runs from the most derived class up to Exception and leaves out BaseException and
  // object.
  EXPECT_EQ(a.class_names(), (std::vector<std::string>{"A", "Exception"}));
  VMError b = pyerr_to_vm_error(raised("B('second')"));
  EXPECT_EQ(b.type_name(), "B");
  EXPECT_EQ(b.text(), "second");
  EXPECT_EQ(b.class_names(), (std::vector<std::string>{"B", "A", "Exception"}));
  EXPECT_EQ(b.display(), "B: second");
  EXPECT_EQ(pyerr_to_vm_error(raised("StopIteration()")).class_names(),
            (std::vector<std::string>{"StopIteration", "Exception"}));
}

TEST_F(ErrorMappingTest, SystemExitCodes) {
  // The right-hand side is evaluated before either name is assigned, so saved_stderr receives the
  // real stream.
  run("sys.stderr, saved_stderr = io.StringIO(), sys.stderr");
  // No argument and None mean 0. 2**70 does not fit in 64 bits and gives 255, whereas 2**32 + 5
  // keeps its low 32 bits, 5. False counts as the int 0, and a string is printed to stderr and
  // gives 1.
  struct Case {
    const char* raise;
    int32_t code;
  } cases[] = {
      {"SystemExit()", 0},       {"SystemExit(None)", 0},        {"SystemExit(3)", 3},
      {"SystemExit(-1)", -1},    {"SystemExit(2**70)", 255},     {"SystemExit(2**32 + 5)", 5},
      {"SystemExit(False)", 0},  {"SystemExit('bye')", 1},
  };
  for (const Case& c : cases) {
    VMError e = pyerr_to_vm_error(raised(c.raise));
    EXPECT_EQ(e.kind(), VMErrorKind::Exit) << c.raise;
    EXPECT_EQ(e.exit_code(), c.code) << c.raise;
  }
  run("written, sys.stderr = sys.stderr.getvalue(), saved_stderr");
  // The one line expected shows that the numeric and empty exits printed nothing.
  EXPECT_STREQ(PyUnicode_AsUTF8(PyDict_GetItemString(globals_.get(), "written")), "bye\n");
}

TEST_F(ErrorMappingTest, VmErrorsBecomePythonExceptions) {
  struct Case {
    VMError error;
    PyObject* type;
    // The repr tells the int 7 of an exit from a string '7', and shows that a name error carries
    // the bare name rather than the sentence display() builds.
    const char* argument_repr;
  };
  std::vector<Case> cases;
  cases.push_back({VMError::name_error("x"), PyExc_NameError, "'x'"});
  cases.push_back({VMError::attribute_error("a"), PyExc_AttributeError, "'a'"});
  cases.push_back({VMError::type_error("t"), PyExc_TypeError, "'t'"});
  cases.push_back({VMError::recursion_error("deep"), PyExc_RecursionError, "'deep'"});
  cases.push_back({VMError::value_error("v"), PyExc_ValueError, "'v'"});
  cases.push_back({VMError::index_error("i"), PyExc_IndexError, "'i'"});
  cases.push_back({VMError::key_error("k"), PyExc_KeyError, "'k'"});
  cases.push_back({VMError::zero_division_error("z"), PyExc_ZeroDivisionError, "'z'"});
  cases.push_back({VMError::memory_limit_exceeded("m"), PyExc_MemoryError, "'m'"});
  cases.push_back({VMError::exit(7), PyExc_SystemExit, "7"});
  cases.push_back({VMError(VMErrorKind::StackUnderflow), PyExc_RuntimeError, "'VarezError: VM stack underflow'"});
  cases.push_back({VMError(VMErrorKind::FrameOverflow), PyExc_RuntimeError, "'VarezError: VM frame stack overflow'"});
  cases.push_back({VMError::runtime_error("r"), PyExc_RuntimeError, "'r'"});
  cases.push_back({VMError::user_exception("B", "msg", {"B", "A", "Exception"}), PyExc_RuntimeError, "'B: msg'"});
  cases.push_back({VMError::base_exception("Quit: x"), PyExc_RuntimeError, "'Quit: x'"});
  cases.push_back({VMError(VMErrorKind::Interrupted), PyExc_KeyboardInterrupt, "''"});
  cases.push_back({VMError(VMErrorKind::Return), PyExc_RuntimeError, "'return signal'"});
  cases.push_back({VMError(VMErrorKind::Break), PyExc_RuntimeError, "'break signal'"});
  cases.push_back({VMError(VMErrorKind::Continue), PyExc_RuntimeError, "'continue signal'"});
  for (Case& c : cases) {
    // The text has to be taken before the error is moved from on the next line.
    std::string display = c.error.display();
    LazyPyErr lazy = vm_error_to_pyerr(std::move(c.error));
    EXPECT_EQ(lazy.type(), c.type) << display;
    PyRef r = PyRef::steal(PyObject_Repr(lazy.argument()));
    EXPECT_STREQ(PyUnicode_AsUTF8(r.get()), c.argument_repr) << display;
  }
}

TEST_F(ErrorMappingTest, KeyErrorRoundTripKeepsItsText) {
  vm_error_to_pyerr(pyerr_to_vm_error(raised("KeyError('k')"))).restore();
  PyError back = PyError::fetch();
  EXPECT_TRUE(back.matches(PyExc_KeyError));
  PyRef args = PyRef::steal(PyObject_GetAttrString(back.value(), "args"));
  PyRef r = PyRef::steal(PyObject_Repr(args.get()));
  // The VMError stored the text with quotes, so the new KeyError's argument is the three-character
  // string 'k', quotes included, and no further layer is added.
  EXPECT_STREQ(PyUnicode_AsUTF8(r.get()), "(\"'k'\",)");

  vm_error_to_pyerr(VMError::exit(7)).restore();
  PyError exit = PyError::fetch();
  EXPECT_EQ(system_exit_code(exit.value()), 7);
}

TEST(VMErrorDisplay, Texts) {
  EXPECT_EQ(VMError::name_error("x").display(), "name 'x' is not defined");
  EXPECT_EQ(VMError::type_error("t").display(), "TypeError: t");
  EXPECT_EQ(VMError::recursion_error("deep").display(), "deep");
  EXPECT_EQ(VMError::memory_limit_exceeded("m").display(), "MemoryLimitExceeded: m");
  EXPECT_EQ(VMError::exit(-3).display(), "exit(-3)");
  VMError original = VMError::user_exception("B", "msg", {"B", "Exception"});
  // The copy must bring its own class names along, while the original stays readable for the
  // comparison.
  VMError copy = original.clone();
  EXPECT_EQ(copy.display(), "B: msg");
  EXPECT_EQ(copy.class_names(), original.class_names());
  // The size is pinned at 16 bytes, so adding a member that enlarges the object shows up here.
  EXPECT_EQ(sizeof(VMError), 16u);
}

}  // namespace
}  // namespace velmor::vm
