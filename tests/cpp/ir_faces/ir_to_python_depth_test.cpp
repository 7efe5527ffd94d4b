// IR to Python nodes on trees deeper than any producer makes: RecursionError, never a crash.
// The node modules are stand-ins put into sys.modules, so the test needs no built extension.
#include <gtest/gtest.h>

#include <Python.h>

#include "runtime/ir/ir_to_python.h"

namespace velmor::ir {
namespace {

void install_stand_in_modules() {
  PyRun_SimpleString(
      "import sys, types\n"
      "class _Op:\n"
      "    def __init__(self, ident, args, kwargs, start, end):\n"
      "        self.ident, self.args, self.kwargs = ident, args, kwargs\n"
      "for _name in ('velmor', 'velmor.nodes', 'velmor._vorn'):\n"
      "    sys.modules[_name] = types.ModuleType(_name)\n"
      "sys.modules['velmor.nodes'].Op = _Op\n"
      "sys.modules['velmor._vorn'].Op = _Op\n");
}

IR nested_ops(int depth) {
  IR node = make_int(1);
  for (int i = 0; i < depth; ++i) {
    OpNode op;
    op.opcode = IROpCode::Neg;
    op.args.push_back(std::move(node));
    node = make_op(std::move(op));
  }
  return node;
}

TEST(IrToPython, DeepTreesEndInRecursionError) {
  install_stand_in_modules();
  vm::PyRef shallow = ir_to_python_nodes(nested_ops(50));
  ASSERT_TRUE(shallow);
  for (int depth : {20'000, 100'000}) {
    vm::PyRef deep = ir_to_python_nodes(nested_ops(depth));
    EXPECT_FALSE(deep);
    EXPECT_TRUE(PyErr_ExceptionMatches(PyExc_RecursionError));
    PyErr_Clear();
  }
  PyRun_SimpleString("import sys\nfor _name in ('velmor', 'velmor.nodes', 'velmor._vorn'): del sys.modules[_name]\n");
}

}  // namespace
}  // namespace velmor::ir
