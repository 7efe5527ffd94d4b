// The typed fast paths of the host's broadcast: what they compute, and every case in which they
// decline (a normal answer that leaves the work to the generic path, with no Python error set).
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "host_fixture.h"
#include "runtime/host/broadcast_fast_path.h"

namespace velmor::testing {
namespace {

namespace py = pybind11;

// Runs the broadcast fast paths on Python values written as source text and compares the outcome
// as text. The helper evaluates both operands, calls the mapping or the filtering entry point and
// turns the answer into a list's repr, this constant or an error word. Comparing the repr also
// tells 3 from 3.0, so the tables pin the element type as well as the value.
constexpr const char* kDeclined = "declined";

class BroadcastFastPathTest : public HostTest {
 protected:
  // The answer as text: the list's repr, "declined", or "error: ..." for a raised exception.
  static std::string answer(const std::string& target, const char* symbol, const std::string& operand, bool filter) {
    // py_eval executes the lines before the last newline and evaluates the rest, so a row can use
    // nan as a name.
    py::object t = py_eval("nan = float('nan')\n" + target);
    py::object o = py_eval("nan = float('nan')\n" + operand);
    host::FastAnswer a = filter ? host::broadcast_fast_filter(t.ptr(), symbol, o.ptr())
                                : host::broadcast_fast_path(t.ptr(), symbol, o.ptr());
    // Only FastFailed may come with a Python exception set. In other cases the text returned here
    // matches no row, and clearing the exception keeps it from reaching the next row.
    if (PyErr_Occurred() && !std::holds_alternative<host::FastFailed>(a)) {
      PyErr_Clear();
      return "error left pending";
    }
    if (std::holds_alternative<host::FastDeclined>(a)) return kDeclined;
    if (std::holds_alternative<host::FastFailed>(a)) {
      // TearDown reports a pending exception as a failure, so it is cleared once it has been
      // turned into text.
      PyErr_Clear();
      return "error";
    }
    // The answer still owns the list here; the handle only borrows it while repr runs.
    return py::repr(py::handle(std::get<vm::PyRef>(a).get())).cast<std::string>();
  }
};

struct Case {
  const char* target;
  const char* symbol;
  const char* operand;
  const char* expected;
};

TEST_F(BroadcastFastPathTest, MappingComputesOrDeclinesAsDocumented) {
  // Division follows Python's floor rule: -7 // 2 is -4, and -7 % 3 is 2 because -7 = 3 * -3 + 2.
  // Integer results outside 64 signed bits decline, as -2**63 // -1 does, since it would be 2**63.
  // A list that starts with a float takes later ints as floats, but one that starts with an int
  // declines on a float. True is accepted as the operand, not as an element.
  const Case cases[] = {
      {"[1, 2, 3]", "+", "10", "[11, 12, 13]"},
      {"[1.5, 2.5]", "*", "2", "[3.0, 5.0]"},
      {"[1.5, 2]", "+", "1", "[2.5, 3.0]"},
      {"[5, 1]", "-", "2", "[3, -1]"},
      {"[1, 2, 3]", "/", "2", "[0.5, 1.0, 1.5]"},
      {"[1, 2, 3]", "/", "0", kDeclined},
      {"[7, -7]", "//", "2", "[3, -4]"},
      {"[7, -7]", "%", "3", "[1, 2]"},
      {"[7]", "//", "-2", "[-4]"},
      {"[7]", "%", "-2", "[-1]"},
      {"[7, -3]", "%", "-1", "[0, 0]"},
      {"[7]", "//", "0", kDeclined},
      {"[7]", "%", "0", kDeclined},
      {"[-2**63]", "//", "-1", kDeclined},
      {"[-7.5]", "%", "2.0", "[0.5]"},
      {"[1.0]", "%", "0.0", kDeclined},
      {"[1.0]", "/", "-0.0", kDeclined},
      {"[1.0]", "//", "0.0", kDeclined},
      {"[2]", "**", "3", "[8]"},
      {"[2]", "**", "-1", kDeclined},
      {"[2]", "**", "64", kDeclined},
      {"[2**62]", "*", "4", kDeclined},
      {"[2**63 - 1]", "+", "1", kDeclined},
      {"[True, 1]", "+", "1", kDeclined},
      {"[1, True]", "+", "1", kDeclined},
      {"[1, 2.5]", "+", "1", kDeclined},
      {"[2**63]", "+", "1", kDeclined},
      {"[]", "+", "1", kDeclined},
      {"(1, 2)", "+", "1", kDeclined},
      {"['a']", "+", "1", kDeclined},
      {"[1.0, 'a']", "+", "1", kDeclined},
      {"[1, 2]", "+", "True", "[2, 3]"},
      {"[1, 2]", "+", "1.5", kDeclined},
      {"[1, 2]", "+", "'x'", kDeclined},
      {"[1, 2]", "+", "2**63", kDeclined},
      {"[1.0, 2.0]", "+", "'x'", kDeclined},
      {"[1.0, 2.0]", "+", "True", "[2.0, 3.0]"},
      {"[1, 2]", "@", "1", kDeclined},
      {"[1, 2]", "and", "1", kDeclined},
      {"[1, 5]", "<", "3", "[True, False]"},
      {"[1, 5]", ">=", "5", "[False, True]"},
      {"[1.0, nan, 3.0]", "==", "1.0", "[True, False, False]"},
      {"[1.0, nan, 3.0]", "!=", "1.0", "[False, True, True]"},
      {"[1.0, 2.0]", "<", "nan", "[False, False]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(answer(c.target, c.symbol, c.operand, false), c.expected) << c.target << " " << c.symbol << " " << c.operand;
}

TEST_F(BroadcastFastPathTest, FilteringServesOnlyComparisons) {
  // Kept elements come back in the list's working type, so 4 in [1.5, 4] returns as 4.0. NaN
  // differs from 1.0 and is therefore kept by "!=".
  const Case cases[] = {
      {"[5, 1, 7]", ">", "3", "[5, 7]"},
      {"[1.5, 4]", ">", "3", "[4.0]"},
      {"[1.0, nan]", "!=", "1.0", "[nan]"},
      {"[5, 1, 7]", "+", "3", kDeclined},
      {"[5, 1, 7]", "%", "3", kDeclined},
      {"[True, 2]", ">", "0", kDeclined},
      {"[]", ">", "0", kDeclined},
      {"(5, 1)", ">", "3", kDeclined},
      {"[5, 1]", ">", "'a'", kDeclined},
  };
  // The last argument selects the filtering entry point.
  for (const Case& c : cases)
    EXPECT_EQ(answer(c.target, c.symbol, c.operand, true), c.expected) << c.target << " " << c.symbol << " " << c.operand;
}

}  // namespace
}  // namespace velmor::testing
