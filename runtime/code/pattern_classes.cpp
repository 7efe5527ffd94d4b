// The seven pattern classes share one instance layout and one set of slot functions, each
// specialised by class. Instances take part in garbage collection (a pattern can hold a list
// that holds the pattern), release deep nestings through the trashcan, and guard repr, hashing
// and comparison, which recurse through Python into nested patterns, against stack exhaustion.
//
// Hashes never depend on the process: names are hashed with keyless SipHash-1-3; only the
// classes that hold arbitrary Python objects defer to Python's hash() of them.
#include "runtime/code/pattern_classes.h"

#include <fmt/format.h>

#include <array>
#include <new>
#include <string_view>
#include <utility>

#include "engine/siphash.h"
#include "runtime/code/pattern_messages.h"
#include "runtime/code/py_borrow.h"
#include "runtime/code/py_integer.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace pattern_class_impl {

// The C++ members live in memory handed out by tp_alloc, which runs no constructors. pattern_new
// therefore builds them with placement new, and pattern_dealloc calls the destructors of the
// reference and the strings by hand; a new member with a constructor or destructor needs the same
// treatment in both.
struct PatternObject {
  PyObject_HEAD
  PyBorrowFlag borrow;
  PyRef object;        // Literal value, Or/Tuple patterns, Struct fields; empty means None
  std::string name;    // Var name, Struct name, Enum enum name
  std::string second;  // Struct variant (when has_second), Enum variant name
  // Tells a Struct without a variant from one whose variant is the empty string. An Enum gets it
  // set at construction and keeps it.
  bool has_second;
};

// An unchecked cast: the caller must already know that the object is an instance of one of the
// seven classes or of a subclass.
PatternObject* as_pattern(PyObject* self) { return reinterpret_cast<PatternObject*>(self); }

// One fixed value serves here because any two wildcards compare equal, and equal objects must have
// equal hashes.
inline constexpr uint64_t kWildcardHash = 0x12345678;
// CPython appends this text directly to its own recursion message, hence the leading space.
inline constexpr const char* kRecursionWhere = " in a pattern object";

// Indexed by the value of PatternClass, so the order has to follow the enumerators.
constexpr std::array<const char*, kPatternClassCount> kClassNames = {
    "PatternWildcard", "PatternLiteral", "PatternVar", "PatternOr", "PatternTuple", "PatternStruct", "PatternEnum",
};

const char* class_name(PatternClass k) { return kClassNames[static_cast<std::size_t>(k)]; }

// The stored object as a new reference, None when unset.
PyRef stored(const PatternObject* p) { return p->object ? p->object.clone() : PyRef::borrow(Py_None); }

// With "surrogatepass", a name holding a lone surrogate can go back to Python, where strict
// decoding would raise.
PyRef text_object(std::string_view text) {
  return PyRef::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogatepass"));
}

// A str argument as native text; TypeError naming the argument otherwise.
bool read_text(PyObject* object, const char* what, std::string& out) {
  auto text = py_to_string(object, what);
  if (!text) {
    // Puts the error back as the interpreter's current one, so callers only have to return their
    // failure value.
    std::move(text.error()).restore();
    return false;
  }
  out = std::move(*text);
  return true;
}

// ---- Construction and release ---------------------------------------------------------

template <PatternClass K>
PyObject* pattern_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // These stay null for arguments that were not given, since everything after the bar in the
  // format strings is optional. The references are borrowed from the argument tuple and dict.
  PyObject* first = nullptr;
  PyObject* second = nullptr;
  PyObject* third = nullptr;
  bool parsed = true;
  if constexpr (K == PatternClass::Wildcard) {
    static const char* keywords[] = {nullptr};
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, ":PatternWildcard", const_cast<char**>(keywords));
  } else if constexpr (K == PatternClass::Literal) {
    static const char* keywords[] = {"value", nullptr};
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "|O:PatternLiteral", const_cast<char**>(keywords), &first);
  } else if constexpr (K == PatternClass::Var) {
    static const char* keywords[] = {"name", nullptr};
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "|O:PatternVar", const_cast<char**>(keywords), &first);
  } else if constexpr (K == PatternClass::Or) {
    static const char* keywords[] = {"patterns", nullptr};
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "|O:PatternOr", const_cast<char**>(keywords), &first);
  } else if constexpr (K == PatternClass::Tuple) {
    static const char* keywords[] = {"patterns", nullptr};
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "|O:PatternTuple", const_cast<char**>(keywords), &first);
  } else if constexpr (K == PatternClass::Struct) {
    static const char* keywords[] = {"name", "fields", "variant", nullptr};
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "|OOO:PatternStruct", const_cast<char**>(keywords), &first,
                                         &second, &third);
  } else {
    static const char* keywords[] = {"enum_name", "variant_name", nullptr};
    parsed = PyArg_ParseTupleAndKeywords(args, kwargs, "|OO:PatternEnum", const_cast<char**>(keywords), &first,
                                         &second);
  }
  if (!parsed) return nullptr;

  // Every argument is checked before anything is made.
  std::string name, second_text;
  bool has_second = false;
  PyObject* object = nullptr;
  switch (K) {
    case PatternClass::Wildcard:
      break;
    case PatternClass::Literal:
    case PatternClass::Or:
    case PatternClass::Tuple:
      object = first;
      break;
    case PatternClass::Var:
      if (first && !read_text(first, "name", name)) return nullptr;
      break;
    case PatternClass::Struct:
      if (first && !read_text(first, "name", name)) return nullptr;
      object = second;
      // An explicit None counts the same as no variant at all.
      if (third && third != Py_None) {
        if (!read_text(third, "variant", second_text)) return nullptr;
        has_second = true;
      }
      break;
    case PatternClass::Enum:
      if (first && !read_text(first, "enum_name", name)) return nullptr;
      if (second && !read_text(second, "variant_name", second_text)) return nullptr;
      // Holds even when no variant name was given: the pattern then has an empty variant name, not
      // a missing one.
      has_second = true;
      break;
  }

  // From here on nothing can fail once the allocation has succeeded, so pattern_dealloc never
  // meets an object whose members were not built.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  PatternObject* p = as_pattern(self);
  new (&p->borrow) PyBorrowFlag();
  // None is stored as an empty reference, the same form as an argument that was not given;
  // stored() turns it back into None for readers.
  new (&p->object) PyRef(object && object != Py_None ? PyRef::borrow(object) : PyRef());
  new (&p->name) std::string(std::move(name));
  new (&p->second) std::string(std::move(second_text));
  p->has_second = has_second;
  return self;
}

int pattern_traverse(PyObject* self, visitproc visit, void* arg) {
  // An instance of a heap type owns a reference to its type, so the collector has to be told about
  // it as well as about the stored object.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_pattern(self)->object.get());
  return 0;
}

int pattern_clear(PyObject* self) {
  // The reference moves to a local and is dropped on return, so Python code run by that release no
  // longer finds the old object in the pattern.
  PyRef gone = std::move(as_pattern(self)->object);
  return 0;
}

void pattern_dealloc(PyObject* self) {
  // Read before the memory is freed, because the reference to the type is given up last.
  PyTypeObject* type = Py_TYPE(self);
  // Untracked before anything is torn down, so a collection started by a release below cannot
  // traverse a half-destroyed pattern.
  PyObject_GC_UnTrack(self);
  // The second argument has to be this very function: the macro compares it with the type's
  // tp_dealloc to decide whether the trashcan applies. In a subclass, the outer deallocator takes
  // care of it.
  Py_TRASHCAN_BEGIN(self, pattern_dealloc)
  PatternObject* p = as_pattern(self);
  p->object.~PyRef();
  p->name.~basic_string();
  p->second.~basic_string();
  type->tp_free(self);
  // Gives back the type reference each heap-type instance holds; without it the type's count would
  // grow with every pattern made.
  Py_DECREF(type);
  Py_TRASHCAN_END
}

// ---- repr -----------------------------------------------------------------------------

// "<Class {}>" around the repr() of the stored object; the texts keep lone surrogates.
PyObject* repr_around(PatternClass k, PyObject* object) {
  PyRef repr = PyRef::steal(PyObject_Repr(object));
  if (!repr) return nullptr;
  // Encoded with "surrogatepass" to match the decoding in text_object, so a repr with lone
  // surrogates survives the trip through native text.
  PyRef bytes = PyRef::steal(PyUnicode_AsEncodedString(repr.get(), "utf-8", "surrogatepass"));
  if (!bytes) return nullptr;
  std::string_view inner(PyBytes_AS_STRING(bytes.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
  return text_object(fmt::format(msg::kPatternRepr, class_name(k), inner)).release();
}

template <PatternClass K>
PyObject* pattern_repr(PyObject* self) {
  // The shared borrow lasts until return, also while the nested repr() runs Python code, so a
  // __setstate__ called from there cannot replace what is being read.
  auto borrow = PyBorrow::shared(as_pattern(self)->borrow);
  if (!borrow) return nullptr;
  const PatternObject* p = as_pattern(self);
  switch (K) {
    case PatternClass::Wildcard:
      return text_object(msg::kWildcardRepr).release();
    case PatternClass::Var:
      return text_object(fmt::format(msg::kPatternRepr, class_name(K), p->name)).release();
    case PatternClass::Struct:
      // Without a variant only the name is shown; with one, control falls through to the two-part
      // form shared with Enum.
      if (!p->has_second) return text_object(fmt::format(msg::kPatternRepr, class_name(K), p->name)).release();
      [[fallthrough]];
    case PatternClass::Enum:
      return text_object(fmt::format(msg::kPatternQualifiedRepr, class_name(K), p->name, p->second)).release();
    case PatternClass::Literal:
    case PatternClass::Or:
    case PatternClass::Tuple:
      break;
  }
  // The classes left here call back into Python for the stored object, which may hold further
  // patterns. The guard turns endless nesting, such as a list that contains its own pattern, into
  // a RecursionError.
  if (Py_EnterRecursiveCall(kRecursionWhere)) return nullptr;
  // A reference of its own keeps the object alive while its repr() runs.
  PyRef object = stored(p);
  PyObject* result = repr_around(K, object.get());
  Py_LeaveRecursiveCall();
  return result;
}

// ---- hash -----------------------------------------------------------------------------

void hash_text(engine::SipHasher13& h, const std::string& text) {
  h.write(text.data(), text.size());
  // The byte 0xFF never occurs in UTF-8 text, so it marks where a string ends. Without it the
  // pairs "ab", "c" and "a", "bc" would feed the same bytes and share a hash.
  h.write_u8(0xFF);
}

Py_hash_t as_python_hash(uint64_t h) {
  const auto r = static_cast<Py_hash_t>(h);
  // CPython reserves -1 from a hash slot for "an error is set", so a real hash of -1 becomes -2.
  return r == -1 ? -2 : r;
}

template <PatternClass K>
Py_hash_t pattern_hash(PyObject* self) {
  auto borrow = PyBorrow::shared(as_pattern(self)->borrow);
  if (!borrow) return -1;
  const PatternObject* p = as_pattern(self);
  engine::SipHasher13 h(engine::SipKeys{});
  switch (K) {
    case PatternClass::Wildcard:
      return as_python_hash(kWildcardHash);
    case PatternClass::Var:
      hash_text(h, p->name);
      return as_python_hash(h.finish());
    case PatternClass::Enum:
      hash_text(h, p->name);
      hash_text(h, p->second);
      return as_python_hash(h.finish());
    // The fields are left out of the hash although pattern_equal compares them. Equal structs
    // still hash equally, and a struct whose fields are an unhashable list can still be hashed;
    // structs that differ only in their fields collide.
    case PatternClass::Struct:
      hash_text(h, p->name);
      // The flag goes in before the text, so a struct with no variant and one with an empty
      // variant feed different data.
      h.write_u64(p->has_second ? 1 : 0);
      if (p->has_second) hash_text(h, p->second);
      return as_python_hash(h.finish());
    case PatternClass::Literal:
    case PatternClass::Or:
    case PatternClass::Tuple:
      break;
  }
  if (Py_EnterRecursiveCall(kRecursionWhere)) return -1;
  PyRef object = stored(p);
  // The result is passed on unchanged, including -1 with the error set when the stored object is
  // unhashable, as a list is.
  const Py_hash_t result = PyObject_Hash(object.get());
  Py_LeaveRecursiveCall();
  return result;
}

// ---- Comparison -----------------------------------------------------------------------

// The truth of Python's `a == b`: 1, 0, or -1 with the error set. Not
// PyObject_RichCompareBool, which takes identity for equality: a pattern holding a NaN is not
// equal to itself.
int python_equal(PyObject* a, PyObject* b) {
  // The guard covers one level of nesting: comparing lists of patterns comes back here through
  // each inner pattern.
  if (Py_EnterRecursiveCall(kRecursionWhere)) return -1;
  PyRef result = PyRef::steal(PyObject_RichCompare(a, b, Py_EQ));
  Py_LeaveRecursiveCall();
  // The comparison may return any object, so its truth is taken separately, and that step can
  // itself fail with -1.
  return result ? PyObject_IsTrue(result.get()) : -1;
}

// Both objects must belong to class K or a subclass; pattern_richcompare makes sure of that before
// calling.
template <PatternClass K>
int pattern_equal(PyObject* self, PyObject* other) {
  auto mine = PyBorrow::shared(as_pattern(self)->borrow);
  if (!mine) return -1;
  auto theirs = PyBorrow::shared(as_pattern(other)->borrow);
  if (!theirs) return -1;
  const PatternObject* a = as_pattern(self);
  const PatternObject* b = as_pattern(other);
  switch (K) {
    case PatternClass::Wildcard:
      return 1;
    case PatternClass::Var:
      return a->name == b->name;
    case PatternClass::Enum:
      return a->name == b->name && a->second == b->second;
    case PatternClass::Struct:
      // The cheap text comparisons decide first; the fields, which run Python code, are compared
      // below only when name and variant agree.
      if (a->name != b->name || a->has_second != b->has_second) return 0;
      if (a->has_second && a->second != b->second) return 0;
      break;
    case PatternClass::Literal:
    case PatternClass::Or:
    case PatternClass::Tuple:
      break;
  }
  PyRef left = stored(a);
  PyRef right = stored(b);
  return python_equal(left.get(), right.get());
}

template <PatternClass K>
PyObject* pattern_richcompare(PyObject* self, PyObject* other, int op) {
  if (op == Py_NE) {
    // Asks for == through the interpreter and negates the answer. That comes back to this slot
    // with Py_EQ, or to an override in a subclass, so the two operators cannot disagree.
    const int equal = python_equal(self, other);
    if (equal < 0) return nullptr;
    return PyBool_FromLong(!equal);
  }
  // Patterns have no order; NotImplemented lets the interpreter try the other operand and then
  // raise its usual TypeError.
  if (op != Py_EQ) Py_RETURN_NOTIMPLEMENTED;
  // An object of another class is simply unequal. The answer is False rather than NotImplemented,
  // so a PatternVar named x compared with the string "x" gives False without asking the string.
  if (!PyObject_TypeCheck(other, pattern_type_object(K))) Py_RETURN_FALSE;
  const int equal = pattern_equal<K>(self, other);
  if (equal < 0) return nullptr;
  return PyBool_FromLong(equal);
}

// ---- Methods --------------------------------------------------------------------------

bool put(PyObject* dict, const char* key, PyRef value) {
  // An empty value means that making it failed with an error set, so callers can pass a fresh
  // object without testing it. The dict takes its own reference.
  return value && PyDict_SetItemString(dict, key, value.get()) == 0;
}

template <PatternClass K>
PyObject* pattern_getstate(PyObject* self, PyObject*) {
  if constexpr (K == PatternClass::Wildcard) {
    // There is nothing to save, and pickle does not call __setstate__ for a state of None.
    Py_RETURN_NONE;
  } else {
    auto borrow = PyBorrow::shared(as_pattern(self)->borrow);
    if (!borrow) return nullptr;
    const PatternObject* p = as_pattern(self);
    // The keys written below are the ones pattern_setstate looks up, so a key has to be changed in
    // both places.
    PyRef state = PyRef::steal(PyDict_New());
    if (!state) return nullptr;
    bool ok = true;
    switch (K) {
      case PatternClass::Literal:
        ok = put(state.get(), "value", stored(p));
        break;
      case PatternClass::Var:
        ok = put(state.get(), "name", text_object(p->name));
        break;
      case PatternClass::Or:
      case PatternClass::Tuple:
        ok = put(state.get(), "patterns", stored(p));
        break;
      case PatternClass::Struct:
        // The variant key is written even when there is no variant, with None as its value.
        ok = put(state.get(), "name", text_object(p->name)) && put(state.get(), "fields", stored(p)) &&
             put(state.get(), "variant", p->has_second ? text_object(p->second) : PyRef::borrow(Py_None));
        break;
      case PatternClass::Enum:
        ok = put(state.get(), "enum_name", text_object(p->name)) &&
             put(state.get(), "variant_name", text_object(p->second));
        break;
      case PatternClass::Wildcard:
        break;
    }
    if (!ok) return nullptr;
    return state.release();
  }
}

// The value under a required key (a new reference), KeyError naming the key when it is
// missing.
PyRef required(PyObject* state, const char* key) {
  PyRef k = text_object(key);
  if (!k) return PyRef();
  // The lookup returns null both for a missing key and for a failure; only the missing key gets a
  // KeyError here, so an error already set is kept.
  PyObject* found = PyDict_GetItemWithError(state, k.get());
  if (found) return PyRef::borrow(found);
  if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, k.get());
  return PyRef();
}

// The replaced object goes to `displaced`, released by the caller once the object is no
// longer borrowed (its release may run Python code that looks at the pattern).
bool set_object(PatternObject* p, PyObject* state, const char* key, PyRef& displaced) {
  // The key is looked up before the pattern is touched, so a missing key leaves the old object in
  // place.
  PyRef value = required(state, key);
  if (!value) return false;
  displaced = std::move(p->object);
  p->object = value.get() == Py_None ? PyRef() : std::move(value);
  return true;
}

bool set_text(PyObject* state, const char* key, std::string& target) {
  PyRef value = required(state, key);
  if (!value) return false;
  // The target is assigned only after the conversion succeeded, so a value that is not a str
  // leaves the old text.
  return read_text(value.get(), key, target);
}

template <PatternClass K>
PyObject* pattern_setstate(PyObject* self, PyObject* state) {
  if constexpr (K == PatternClass::Wildcard) {
    Py_RETURN_NONE;
  } else {
    if (!PyDict_Check(state)) {
      set_error_text(PyExc_TypeError, fmt::format(msg::kPatternStateNotDict, py_type_name(state)));
      return nullptr;
    }
    // Declared before the borrow so that it is destroyed after it: locals die in reverse order,
    // and the old object is then released when the pattern is free to be looked at again.
    PyRef displaced;
    auto borrow = PyBorrow::exclusive(as_pattern(self)->borrow);
    if (!borrow) return nullptr;
    PatternObject* p = as_pattern(self);
    bool ok = true;
    switch (K) {
      case PatternClass::Literal:
        ok = set_object(p, state, "value", displaced);
        break;
      case PatternClass::Var:
        ok = set_text(state, "name", p->name);
        break;
      case PatternClass::Or:
      case PatternClass::Tuple:
        ok = set_object(p, state, "patterns", displaced);
        break;
      case PatternClass::Struct: {
        ok = set_text(state, "name", p->name) && set_object(p, state, "fields", displaced);
        if (!ok) break;
        // Unlike name and fields, the variant may be missing from the state, so it does not go
        // through required(); a missing key and None both mean no variant.
        PyRef key = text_object("variant");
        if (!key) return nullptr;
        PyObject* variant = PyDict_GetItemWithError(state, key.get());
        if (!variant && PyErr_Occurred()) return nullptr;
        if (!variant || variant == Py_None) {
          p->has_second = false;
          p->second.clear();
          break;
        }
        // The dict only lends the value, so a reference is held while its text is read.
        PyRef held = PyRef::borrow(variant);
        // Read into a local first, so a bad value leaves the old variant and its flag in
        // agreement.
        std::string text;
        ok = read_text(variant, "variant", text);
        if (ok) {
          p->second = std::move(text);
          p->has_second = true;
        }
        break;
      }
      case PatternClass::Enum:
        // The flag needs no change here, because pattern_new has already set it for an Enum.
        ok = set_text(state, "enum_name", p->name) && set_text(state, "variant_name", p->second);
        break;
      case PatternClass::Wildcard:
        break;
    }
    if (!ok) return nullptr;
    Py_RETURN_NONE;
  }
}

template <PatternClass K>
PyObject* pattern_tag(PyObject*, PyObject*) {
  // The number equals the PatternClass value, the same one pattern_tag_of finds from outside.
  return PyLong_FromLong(static_cast<long>(K));
}

// ---- The type objects -------------------------------------------------------------------

template <PatternClass K>
struct PatternType {
  // The tables are static because the type keeps pointers into its method table for as long as it
  // exists. Each class gets its own copy, holding the functions specialised for it.
  static inline PyMethodDef methods[] = {
      {"__getstate__", pattern_getstate<K>, METH_NOARGS, msg::kDocPatternGetstate},
      {"__setstate__", pattern_setstate<K>, METH_O,
       K == PatternClass::Wildcard ? msg::kDocWildcardSetstate : msg::kDocPatternSetstate},
      {"pattern_tag", pattern_tag<K>, METH_NOARGS, msg::kDocPatternTag},
      {nullptr, nullptr, 0, nullptr},
  };

  static const char* doc() {
    switch (K) {
      case PatternClass::Wildcard: return msg::kPatternWildcardDoc;
      case PatternClass::Literal: return msg::kPatternLiteralDoc;
      case PatternClass::Var: return msg::kPatternVarDoc;
      case PatternClass::Or: return msg::kPatternOrDoc;
      case PatternClass::Tuple: return msg::kPatternTupleDoc;
      case PatternClass::Struct: return msg::kPatternStructDoc;
      case PatternClass::Enum: return msg::kPatternEnumDoc;
    }
    return nullptr;
  }

  static inline PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(pattern_new<K>)},
      {Py_tp_dealloc, reinterpret_cast<void*>(pattern_dealloc)},
      {Py_tp_traverse, reinterpret_cast<void*>(pattern_traverse)},
      {Py_tp_clear, reinterpret_cast<void*>(pattern_clear)},
      {Py_tp_repr, reinterpret_cast<void*>(pattern_repr<K>)},
      {Py_tp_hash, reinterpret_cast<void*>(pattern_hash<K>)},
      {Py_tp_richcompare, reinterpret_cast<void*>(pattern_richcompare<K>)},
      {Py_tp_methods, methods},
      {Py_tp_doc, const_cast<char*>(doc())},
      {0, nullptr},
  };

  // The part before the last dot becomes __module__, and pickle finds the class again by that path
  // and name. The order has to follow the PatternClass enumerators.
  static constexpr std::array<const char*, kPatternClassCount> kQualifiedNames = {
      "velmor._vorn.PatternWildcard", "velmor._vorn.PatternLiteral", "velmor._vorn.PatternVar",
      "velmor._vorn.PatternOr",       "velmor._vorn.PatternTuple",   "velmor._vorn.PatternStruct",
      "velmor._vorn.PatternEnum",
  };

  static inline PyType_Spec spec = {
      kQualifiedNames[static_cast<std::size_t>(K)],
      sizeof(PatternObject),
      0,
      Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC,
      slots,
  };

  static PyTypeObject* object() {
    static PyObject* type = nullptr;
    // The type is made on first use and kept from then on, so later calls return the same object
    // and type checks can rely on its identity.
    if (!type) {
      type = PyType_FromSpec(&spec);
      if (!type) python_allocation_failed(msg::kPyAllocationFailed);
    }
    return reinterpret_cast<PyTypeObject*>(type);
  }
};

}  // namespace pattern_class_impl

PyTypeObject* pattern_type_object(PatternClass which) {
  using namespace pattern_class_impl;
  // Turns a class known only at run time into the template argument that selects its type object.
  switch (which) {
    case PatternClass::Wildcard: return PatternType<PatternClass::Wildcard>::object();
    case PatternClass::Literal: return PatternType<PatternClass::Literal>::object();
    case PatternClass::Var: return PatternType<PatternClass::Var>::object();
    case PatternClass::Or: return PatternType<PatternClass::Or>::object();
    case PatternClass::Tuple: return PatternType<PatternClass::Tuple>::object();
    case PatternClass::Struct: return PatternType<PatternClass::Struct>::object();
    case PatternClass::Enum: return PatternType<PatternClass::Enum>::object();
  }
  return nullptr;
}

std::optional<PatternClass> pattern_tag_of(PyObject* object) {
  // Tries the classes in enumerator order. An instance of a Python subclass is reported as the
  // pattern class it derives from, and the first call also creates the type objects it tests
  // against.
  for (int k = 0; k < kPatternClassCount; ++k) {
    const auto which = static_cast<PatternClass>(k);
    if (PyObject_TypeCheck(object, pattern_type_object(which))) return which;
  }
  return std::nullopt;
}

tl::expected<PatternContents, PyError> pattern_contents(PyObject* object) {
  using namespace pattern_class_impl;
  std::optional<PatternClass> kind = pattern_tag_of(object);
  if (!kind) {
    return tl::unexpected(make_py_error(PyExc_TypeError, fmt::format(msg::kNotAPattern, py_type_name(object))));
  }
  PatternObject* p = as_pattern(object);
  // The borrow covers only the copying below. The result has its own texts and its own reference,
  // so the caller can go on using it after the pattern changes.
  auto borrow = PyBorrow::shared(p->borrow);
  if (!borrow) return tl::unexpected(PyError::fetch());
  PatternContents out;
  out.kind = *kind;
  // Comes from stored(), so a pattern with nothing stored yields None here.
  out.object = stored(p);
  out.name = p->name;
  // Left unset for a Struct without a variant, so the caller can tell that from an empty variant.
  if (p->has_second) out.variant = p->second;
  return out;
}

}  // namespace velmor::vm
