// Helpers shared by the frame, binding and scope tests: code records built field by field,
// values made from Python expressions, and a readable form of a frame's locals.
#pragma once

#include <gtest/gtest.h>

#include <Python.h>

#include <string>
#include <vector>

#include "runtime/code/code_object.h"
#include "runtime/value/py_convert.h"
#include "values/values_fixture.h"

namespace velmor::testing {

class FramesTest : public VmContextTest {
 protected:
  // A word owning what it refers to, made from a Python expression ("None" gives nil).
  static vm::Value value_of(const char* expression) {
    vm::PyRef object = eval(expression);
    auto v = vm::from_pyobject(object.get());
    EXPECT_TRUE(v.has_value()) << expression;
    return v ? *v : vm::kNil;
  }

  static std::string show(vm::Value v) {
    if (v == vm::kUnboundMarker) return "<unbound>";
    if (v.is_nil()) return "nil";
    vm::PyRef object = vm::to_pyobject(v);
    vm::PyRef r = vm::PyRef::steal(PyObject_Repr(object.get()));
    return r ? PyUnicode_AsUTF8(r.get()) : "<repr failed>";
  }

  template <class Values>
  static std::vector<std::string> show_all(const Values& values) {
    std::vector<std::string> out;
    for (vm::Value v : values) out.push_back(show(v));
    return out;
  }

  // Parameters and locals: slot i is named names[i]; `defaults` are owned by the record.
  static vm::CodeRef make_code(uint64_t nargs, int32_t vararg_idx, uint64_t nlocals, std::vector<vm::Value> defaults = {},
                               std::vector<std::string> names = {}) {
    vm::CodeObject record;
    record.name = "f";
    record.nargs = nargs;
    record.vararg_idx = vararg_idx;
    record.nlocals = nlocals;
    for (vm::Value d : defaults) record.defaults.push_back(vm::OwnedConstant<vm::ValueConstantTraits>::adopt(d));
    for (std::size_t i = 0; i < names.size(); ++i) record.slotmap[names[i]] = i;
    record.varnames = std::move(names);
    return vm::make_arc<vm::CodeObject>(std::move(record));
  }
};

}  // namespace velmor::testing
