// The Python pattern classes: PatternWildcard, PatternLiteral, PatternVar, PatternOr,
// PatternTuple, PatternStruct and PatternEnum, the patterns of a match arm as Python-side node
// trees hold them. Small value objects: construction, a kind tag, repr, equality, a hash that is
// the same in every process, and pickling through __getstate__/__setstate__. They carry no
// matching logic; the compilers turn them into compiled patterns.
//
// The contents are reachable from Python only through __getstate__ and repr. All of this runs
// under the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>

#include <tl/expected.hpp>

#include "runtime/value/py_error.h"
#include "runtime/value/py_ref.h"

namespace velmor::vm {

// The classes, numbered by their `pattern_tag` (the kinds of the compiled patterns).
enum class PatternClass : uint8_t {
  Wildcard = 0,
  Literal = 1,
  Var = 2,
  Or = 3,
  Tuple = 4,
  Struct = 5,
  Enum = 6,
};
inline constexpr int kPatternClassCount = 7;

// The class object, made on first use; allocation failure is fatal.
PyTypeObject* pattern_type_object(PatternClass which);

// The first class, in tag order, of which the object is an instance (subclasses count); none
// for any other object, whatever methods it has.
std::optional<PatternClass> pattern_tag_of(PyObject* object);

// What the compilers read of a pattern object: `object` is the literal's value, the patterns of
// an or- or tuple pattern, or a struct pattern's fields (None when unset); `name` is a variable's
// or struct's name or the enum name; `variant` a struct pattern's variant or the variant name of
// an enum pattern.
struct PatternContents {
  PatternClass kind = PatternClass::Wildcard;
  PyRef object;
  std::string name;
  std::optional<std::string> variant;
};
// The contents of an instance of one of the classes; TypeError for any other object, and the
// borrow error while the object is being changed.
tl::expected<PatternContents, PyError> pattern_contents(PyObject* object);

}  // namespace velmor::vm
