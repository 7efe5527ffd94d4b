// Initialiser of module _repl, which lives in the same shared library as _vorn.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(_repl, m) {
  m.doc() = "Velmor terminal REPL";
}
