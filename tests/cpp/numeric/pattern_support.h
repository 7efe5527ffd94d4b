// Helpers of the unpacking and matching tests: patterns in a few letters, values from Python
// source, and bindings or errors written as one line ("0=1 2=[3, 4]", "RuntimeError: ...").
#pragma once

#include <Python.h>
#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/code/vm_pattern.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/instructions/unpack.h"
#include "values/values_fixture.h"

namespace velmor::vm::testing {

inline VMPattern cap(uint64_t slot) { return VMPattern::capture(slot); }
inline VMPattern star(int64_t slot) { return VMPattern::star(slot); }
inline VMPattern seq(std::vector<VMPattern> elements) { return VMPattern::tuple_of(std::move(elements)); }
inline VMPattern any() { return VMPattern::wildcard(); }
// The pattern takes its own reference to the constant.
inline VMPattern lit(Value constant) {
  return VMPattern::literal_of(OwnedConstant<ValueConstantTraits>::adopt(clone_value(constant)));
}

inline std::string py_repr(Value v) {
  PyRef object = to_pyobject(v);
  PyRef text = PyRef::steal(PyObject_Repr(object.get()));
  return text ? PyUnicode_AsUTF8(text.get()) : "<repr failed>";
}

inline std::string bindings_text(const Bindings& bindings) {
  std::string out;
  for (const Binding& b : bindings) out += fmt::format("{}{}={}", out.empty() ? "" : " ", b.slot, py_repr(b.value));
  return out;
}

inline std::string error_text(const VMError& e) {
  switch (e.kind()) {
    case VMErrorKind::TypeError:
      return "TypeError: " + e.text();
    case VMErrorKind::RuntimeError:
      return "RuntimeError: " + e.text();
    default:
      return e.display();
  }
}

inline std::string error_text(const PyError& e) {
  PyRef name = PyRef::steal(PyType_GetName(reinterpret_cast<PyTypeObject*>(e.type())));
  PyRef text = PyRef::steal(PyObject_Str(e.value()));
  return fmt::format("{}: {}", name ? PyUnicode_AsUTF8(name.get()) : "?", text ? PyUnicode_AsUTF8(text.get()) : "?");
}

// Releases every binding value and every taken value, as the instructions do after storing.
inline void release_all(const Bindings* bindings, std::vector<Value>& taken) {
  if (bindings)
    for (const Binding& b : *bindings) release_value(b.value);
  for (Value v : taken) release_value(v);
  taken.clear();
}

// A value test with a VM context; `value` converts Python source to an owned word that the
// test releases at its end.
class PatternTest : public velmor::testing::VmContextTest {
 protected:
  void TearDown() override {
    for (Value v : held_) release_value(v);
    held_.clear();
    VmContextTest::TearDown();
  }
  Value value(const char* source) {
    PyRef object = eval(source);
    auto v = from_pyobject(object.get());
    EXPECT_TRUE(v.has_value()) << source;
    held_.push_back(v ? *v : kNil);
    return held_.back();
  }
  Value keep(Value v) {
    held_.push_back(v);
    return v;
  }
  std::vector<Value> held_;
};

}  // namespace velmor::vm::testing
