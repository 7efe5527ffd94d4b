// Shared main of the C++ test executables: one embedded interpreter for the whole run, so tests
// of code that touches Python objects can run like any other test, and the VM given the user
// types' instructions, as the module's initialiser gives them.
#include <gtest/gtest.h>
#include <pybind11/embed.h>

#include "runtime/module_registration.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  pybind11::scoped_interpreter interpreter;
  velmor::install_user_type_instructions();
  return RUN_ALL_TESTS();
}
