// Shared main of the C++ test executables: one embedded interpreter for the whole run, so tests
// of code that touches Python objects can run like any other test.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  pybind11::scoped_interpreter interpreter;
  return RUN_ALL_TESTS();
}
