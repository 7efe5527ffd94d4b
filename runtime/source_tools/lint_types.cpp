// Severity, Diagnostic and LintConfig. Severity's four values are made with the type and live in
// its dictionary for the life of the process, so `Diagnostic.severity` hands out the very object
// of the class attribute. A Diagnostic owns its native record and never changes; a LintConfig
// holds the settings and checks every value written to it.
#include "runtime/source_tools/lint_types.h"

#include <fmt/format.h>

#include <atomic>
#include <new>
#include <string>
#include <vector>

#include "engine/siphash.h"
#include "runtime/source_tools/lint_docs.h"

namespace velmor::source_tools {
namespace lint_types_detail {

// The length is passed along, so the view needs no terminating zero and zeros inside it survive.
// The bytes are decoded as UTF-8; bytes that are not valid UTF-8 give null with the decoding error
// set.
PyObject* new_text(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

void set_type_error(const std::string& text) { PyErr_SetString(PyExc_TypeError, text.c_str()); }

// The setter of a read-only property: deleting is a TypeError, as for every property here;
// writing is the AttributeError Python gives for a read-only attribute. `closure` is the name.
int refuse_write(PyObject* self, PyObject* value, void* closure) {
  // Python calls a setter with a null value when the attribute is being deleted.
  if (!value) {
    PyErr_SetString(PyExc_TypeError, msg::kCannotDelete);
  } else {
    // The closure is printed with %s, so a getset row that uses this setter has to carry the
    // attribute's name there.
    PyErr_Format(PyExc_AttributeError, "attribute '%s' of '%s' objects is not writable",
                 static_cast<const char*>(closure), Py_TYPE(self)->tp_name);
  }
  return -1;
}

// Makes the type of `spec` under its bare class name (`__module__` "builtins", as the module's
// published names ask), then lets `fill` add to it; the first to publish into `slot` wins.
PyTypeObject* bare_type_object(std::atomic<PyObject*>& slot, PyType_Spec& spec, const char* name,
                               bool (*fill)(PyTypeObject*)) {
  // The acquire pairs with the release half of the exchange below: a thread that sees the pointer
  // also sees the finished dictionary. The result is borrowed, since the slot keeps the reference.
  if (PyObject* existing = slot.load(std::memory_order_acquire)) return reinterpret_cast<PyTypeObject*>(existing);
  PyObject* made = PyType_FromSpec(&spec);
  if (!made) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(made);
  // The type keeps this pointer without copying the text, so `name` has to outlive it; the callers
  // here pass string literals.
  type->tp_name = name;
  PyObject* module = PyUnicode_InternFromString("builtins");
  // The dictionary is written directly because setting an attribute on a type marked immutable
  // would be refused. The chain stops at the first failure, which also covers a null `module`.
  const bool ok = module && PyDict_SetItemString(type->tp_dict, "__module__", module) == 0 && (!fill || fill(type));
  Py_XDECREF(module);
  // The slot is still empty here, so a later call starts over with a new type; the error of the
  // failed step stays set for the caller.
  if (!ok) {
    Py_DECREF(made);
    return nullptr;
  }
  // Writes that go straight to `tp_dict` bypass Python's attribute cache, which has to be told
  // that the type changed.
  PyType_Modified(type);
  PyObject* expected = nullptr;
  // On success the slot takes over the reference held in `made`. A thread that lost the race drops
  // its own type and returns the winner, which the failed exchange has stored in `expected`.
  if (!slot.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) {
    Py_DECREF(made);
    return reinterpret_cast<PyTypeObject*>(expected);
  }
  return type;
}

// ---- Severity ----
constexpr const char* kSeverityAttributes[] = {"Error", "Warning", "Info", "Hint"};
// Indexed by the number stored in a SeverityObject, as are kSeverityAttributes above and
// kShownSeverity further down. The three tables must keep the same order: 1 is "Warning",
// "WARNING" and "warning".
constexpr std::string_view kSeverityNames[] = {"ERROR", "WARNING", "INFO", "HINT"};

struct SeverityObject {
  PyObject_HEAD
  std::uint8_t value;
};

// The cast is unchecked, so the caller must already know that the object is a Severity; the
// comparison below tests `other` before it comes here.
std::uint8_t severity_value(PyObject* self) { return reinterpret_cast<SeverityObject*>(self)->value; }

PyObject* severity_repr(PyObject* self) {
  // The mask keeps the index inside the four-entry table and leaves the values 0 to 3 as they are.
  return new_text(fmt::format(msg::kSeverityRepr, kSeverityNames[severity_value(self) & 3]));
}

PyObject* severity_get_name(PyObject* self, void*) { return new_text(kSeverityNames[severity_value(self) & 3]); }

PyObject* severity_int(PyObject* self) { return PyLong_FromLong(severity_value(self)); }

PyObject* severity_richcompare(PyObject* self, PyObject* other, int op) {
  // Severities have no order: for `<` and the like Python tries the other operand and then raises
  // TypeError.
  if (op != Py_EQ && op != Py_NE) Py_RETURN_NOTIMPLEMENTED;
  bool equal;
  // Severity defines `__int__` but not `__index__`, so another Severity would fail the index test
  // below and needs this branch of its own.
  if (PyObject_TypeCheck(other, Py_TYPE(self))) {
    equal = severity_value(other) == severity_value(self);
  } else if (PyIndex_Check(other)) {
    // Accepts ints and whatever else has `__index__`, so value 1 equals both 1 and True. A null
    // result means that `__index__` raised, and that error is passed on.
    PyObject* number = PyNumber_Index(other);
    if (!number) return nullptr;
    PyObject* mine = PyLong_FromLong(severity_value(self));
    if (!mine) {
      Py_DECREF(number);
      return nullptr;
    }
    // The two are compared as Python ints, not narrowed to a C type, so a number such as 2**70 is
    // simply unequal instead of overflowing.
    int same = PyObject_RichCompareBool(number, mine, Py_EQ);
    Py_DECREF(number);
    Py_DECREF(mine);
    if (same < 0) return nullptr;
    equal = same == 1;
  } else {
    // For other types, a str for example, Python falls back to identity, so `==` gives False
    // rather than an error.
    Py_RETURN_NOTIMPLEMENTED;
  }
  return PyBool_FromLong(op == Py_EQ ? equal : !equal);
}

// SipHash-1-3 with zero keys over the value as eight little-endian bytes: stable across
// processes, and deliberately not the hash of the equal integer.
Py_hash_t severity_hash(PyObject* self) {
  unsigned char bytes[8] = {severity_value(self), 0, 0, 0, 0, 0, 0, 0};
  const auto hash = static_cast<Py_hash_t>(engine::siphash13(engine::SipKeys{0, 0}, bytes, sizeof bytes));
  // Python reserves -1 as the error result of a hash function, so a real hash of -1 has to become
  // another number.
  return hash == -1 ? -2 : hash;
}

PyGetSetDef severity_getset[] = {
    {"name", severity_get_name, refuse_write, const_cast<char*>(doc::kSeverityName), const_cast<char*>("name")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The hash must be listed next to the comparison: a type that defines only the comparison becomes
// unhashable.
PyType_Slot severity_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kSeverity)},
    {Py_tp_repr, reinterpret_cast<void*>(severity_repr)},
    {Py_tp_hash, reinterpret_cast<void*>(severity_hash)},
    {Py_tp_richcompare, reinterpret_cast<void*>(severity_richcompare)},
    {Py_nb_int, reinterpret_cast<void*>(severity_int)},
    {Py_tp_getset, severity_getset},
    {0, nullptr},
};

// Python code can neither call this type nor set attributes on it, and without the base-type flag
// it cannot subclass it either. That keeps the set of values at the four made below.
PyType_Spec severity_spec = {"builtins.Severity", sizeof(SeverityObject), 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE, severity_slots};
std::atomic<PyObject*> severity_type_slot{nullptr};

// The four values, in the type's dictionary.
bool add_severity_values(PyTypeObject* type) {
  for (std::uint8_t v = 0; v < 4; ++v) {
    // Allocating through the type directly is not affected by the flag that forbids calling it
    // from Python.
    PyObject* value = type->tp_alloc(type, 0);
    if (!value) return false;
    reinterpret_cast<SeverityObject*>(value)->value = v;
    const int failed = PyDict_SetItemString(type->tp_dict, kSeverityAttributes[v], value);
    // The dictionary holds its own reference, so this one goes whether or not the insertion
    // worked. From here on the dictionary keeps the value alive, which severity_object relies on
    // when it returns a borrowed pointer.
    Py_DECREF(value);
    if (failed) return false;
  }
  return true;
}

// ---- Diagnostic ----
struct DiagnosticObject {
  // The head must come first for the casts from PyObject* to hold. The record after it is a C++
  // object that Python's allocator knows nothing about: new_diagnostic constructs it in place and
  // diagnostic_dealloc destroys it.
  PyObject_HEAD
  lint::Diagnostic record;
};

const lint::Diagnostic& record_of(PyObject* self) { return reinterpret_cast<DiagnosticObject*>(self)->record; }

void diagnostic_dealloc(PyObject* self) {
  // The type is read first because `self` is gone after `tp_free`. An instance of a heap type
  // holds a reference to its type, which is given back last.
  PyTypeObject* type = Py_TYPE(self);
  reinterpret_cast<DiagnosticObject*>(self)->record.~Diagnostic();
  type->tp_free(self);
  Py_DECREF(type);
}

// None stands only for an absent value; a stored 0 comes out as 0.
PyObject* optional_number(const std::optional<std::uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

// An empty string is still a value and comes out as "", not None. In the same way `has_suggestion`
// is True for an empty suggestion.
PyObject* optional_text(const std::optional<std::string>& value) {
  if (!value) Py_RETURN_NONE;
  return new_text(*value);
}

PyObject* get_code(PyObject* self, void*) { return new_text(record_of(self).code); }
PyObject* get_message(PyObject* self, void*) { return new_text(record_of(self).message); }
PyObject* get_line(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(record_of(self).line); }
PyObject* get_column(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(record_of(self).column); }
PyObject* get_end_line(PyObject* self, void*) { return optional_number(record_of(self).end_line); }
PyObject* get_end_column(PyObject* self, void*) { return optional_number(record_of(self).end_column); }
PyObject* get_source_line(PyObject* self, void*) { return optional_text(record_of(self).source_line); }
PyObject* get_suggestion(PyObject* self, void*) { return optional_text(record_of(self).suggestion); }
PyObject* get_has_suggestion(PyObject* self, void*) { return PyBool_FromLong(record_of(self).suggestion.has_value()); }
// severity_object returns a borrowed pointer while a getter must return a new reference.
// Py_XNewRef also lets a null through, with its error still set.
PyObject* get_severity(PyObject* self, void*) { return Py_XNewRef(severity_object(record_of(self).severity)); }

constexpr std::string_view kShownSeverity[] = {"error", "warning", "info", "hint"};

PyObject* diagnostic_str(PyObject* self) {
  const lint::Diagnostic& d = record_of(self);
  // The span form needs both ends. If only the end line or only the end column is known, it is
  // left out and just the start is shown.
  const std::string where = d.end_line && d.end_column
                                ? fmt::format(msg::kSpan, d.line, d.column, *d.end_line, *d.end_column)
                                : fmt::format(msg::kLocation, d.line, d.column);
  return new_text(fmt::format(msg::kDiagnosticStr, where, kShownSeverity[static_cast<int>(d.severity) & 3], d.code,
                              d.message));
}

PyObject* diagnostic_repr(PyObject* self) {
  const lint::Diagnostic& d = record_of(self);
  return new_text(fmt::format(msg::kDiagnosticRepr, d.code, d.line, d.column));
}

// The last column is the closure that refuse_write prints, so it has to repeat the name in the
// first column; the getters ignore it.
PyGetSetDef diagnostic_getset[] = {
    {"code", get_code, refuse_write, nullptr, const_cast<char*>("code")},
    {"message", get_message, refuse_write, nullptr, const_cast<char*>("message")},
    {"severity", get_severity, refuse_write, nullptr, const_cast<char*>("severity")},
    {"line", get_line, refuse_write, nullptr, const_cast<char*>("line")},
    {"column", get_column, refuse_write, nullptr, const_cast<char*>("column")},
    {"end_line", get_end_line, refuse_write, nullptr, const_cast<char*>("end_line")},
    {"end_column", get_end_column, refuse_write, nullptr, const_cast<char*>("end_column")},
    {"source_line", get_source_line, refuse_write, nullptr, const_cast<char*>("source_line")},
    {"suggestion", get_suggestion, refuse_write, nullptr, const_cast<char*>("suggestion")},
    {"has_suggestion", get_has_suggestion, refuse_write, nullptr, const_cast<char*>("has_suggestion")},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot diagnostic_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kDiagnostic)},
    {Py_tp_dealloc, reinterpret_cast<void*>(diagnostic_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(diagnostic_repr)},
    {Py_tp_str, reinterpret_cast<void*>(diagnostic_str)},
    {Py_tp_getset, diagnostic_getset},
    {0, nullptr},
};

PyType_Spec diagnostic_spec = {"builtins.Diagnostic", sizeof(DiagnosticObject), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                               diagnostic_slots};
std::atomic<PyObject*> diagnostic_type_slot{nullptr};

// ---- LintConfig ----
struct LintConfigObject {
  PyObject_HEAD
  std::vector<std::string> disabled_codes;
  // Ordered as in kThresholdNames, and the flags below as in kFlagNames. The position is the only
  // link between a name, its default, its accessor and its place in lint_options_of, so a new
  // setting must go into all of them at the same index.
  std::uint64_t thresholds[4];
  bool flags[5];
};

LintConfigObject* as_config(PyObject* self) { return reinterpret_cast<LintConfigObject*>(self); }

// Constructor order; the flags come first, then the thresholds, then the disabled codes.
constexpr const char* kFlagNames[] = {"check_syntax", "check_style", "check_semantic", "check_ir", "check_names"};
constexpr bool kFlagDefaults[] = {true, true, true, false, false};
constexpr const char* kThresholdNames[] = {"max_nesting_depth", "max_cyclomatic_complexity", "max_function_length",
                                           "max_parameters"};
// Parallel to kThresholdNames: nesting depth 5, cyclomatic complexity 10, function length 30,
// parameters 6.
constexpr std::uint64_t kThresholdDefaults[] = {5, 10, 30, 6};

// `where` chooses the wording: a callable's name for a constructor argument, null for an attribute
// write. Only True and False pass, so 1 and 0 are refused. On failure `out` keeps its value, which
// lets the setters pass the live field.
bool read_flag(PyObject* value, const char* where, const char* name, bool& out) {
  if (!PyBool_Check(value)) {
    set_type_error(where ? fmt::format(msg::kArgumentType, where, name, "bool", Py_TYPE(value)->tp_name)
                         : fmt::format(msg::kAttributeType, name, "bool", Py_TYPE(value)->tp_name));
    return false;
  }
  // True and False are single objects, so once the type is checked comparing pointers is enough.
  out = value == Py_True;
  return true;
}

// Python's bool is a subclass of int, so True is accepted here and stored as 1. As in read_flag,
// `out` is written only on success.
bool read_threshold(PyObject* value, const char* where, const char* name, std::uint64_t& out) {
  if (!PyLong_Check(value)) {
    set_type_error(where ? fmt::format(msg::kArgumentType, where, name, "int", Py_TYPE(value)->tp_name)
                         : fmt::format(msg::kAttributeType, name, "int", Py_TYPE(value)->tp_name));
    return false;
  }
  const unsigned long long number = PyLong_AsUnsignedLongLong(value);
  // The largest 64-bit value, 2**64 - 1, equals the error marker, so only a pending exception
  // tells the two apart. A negative number or one above 64 bits ends here with Python's
  // OverflowError.
  if (number == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
  out = number;
  return true;
}

bool read_codes(PyObject* value, const char* where, std::vector<std::string>& out) {
  // A str is itself a sequence, so without this test "E1" would be read as the two codes "E" and
  // "1". A tuple passes; a set does not, as it is no sequence.
  if (PyUnicode_Check(value) || PyBytes_Check(value) || !PySequence_Check(value)) {
    set_type_error(where ? fmt::format(msg::kArgumentType, where, "disabled_codes", "a list of str",
                                       Py_TYPE(value)->tp_name)
                         : fmt::format(msg::kAttributeType, "disabled_codes", "a list of str",
                                       Py_TYPE(value)->tp_name));
    return false;
  }
  PyObject* items = PySequence_Fast(value, "disabled_codes must be a list of str");
  if (!items) return false;
  // The codes are gathered in a local vector, so a bad item halfway through leaves the caller's
  // list as it was.
  std::vector<std::string> codes;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items, i);
    Py_ssize_t size = 0;
    // The text belongs to the str object and is copied below with its size, so zeros inside a code
    // are kept.
    const char* text = PyUnicode_Check(item) ? PyUnicode_AsUTF8AndSize(item, &size) : nullptr;
    if (!text) {
      // There are two ways to get here: the item is not a str and no error is set yet, or it is a
      // str that UTF-8 cannot encode, such as one with a lone surrogate, and Python has already
      // set the error.
      if (!PyErr_Occurred()) set_type_error(fmt::format(msg::kCodeType, Py_TYPE(item)->tp_name));
      // Released only after the message is built, because `item` is borrowed from this sequence.
      Py_DECREF(items);
      return false;
    }
    codes.emplace_back(text, static_cast<std::size_t>(size));
  }
  Py_DECREF(items);
  out = std::move(codes);
  return true;
}

PyObject* lint_config_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"check_syntax", "check_style", "check_semantic", "check_ir", "check_names",
                                   "max_nesting_depth", "max_cyclomatic_complexity", "max_function_length",
                                   "max_parameters", "disabled_codes", nullptr};
  // Null marks an argument that was not given. The entries are borrowed from the call and follow
  // the keyword order: flags at 0 to 4, thresholds at 5 to 8, codes at 9.
  PyObject* given[10] = {};
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|OOOOOOOOOO:LintConfig", const_cast<char**>(keywords), &given[0],
                                   &given[1], &given[2], &given[3], &given[4], &given[5], &given[6], &given[7],
                                   &given[8], &given[9]))
    return nullptr;
  bool flags[5];
  std::uint64_t thresholds[4];
  std::vector<std::string> codes;
  for (int i = 0; i < 5; ++i) {
    flags[i] = kFlagDefaults[i];
    // An explicit None is not the same as leaving the flag out: it reaches read_flag and raises
    // TypeError.
    if (given[i] && !read_flag(given[i], "LintConfig", kFlagNames[i], flags[i])) return nullptr;
  }
  for (int i = 0; i < 4; ++i) {
    thresholds[i] = kThresholdDefaults[i];
    // The thresholds follow the five flags, so `max_function_length`, at index 2, is read from
    // given[7].
    if (given[5 + i] && !read_threshold(given[5 + i], "LintConfig", kThresholdNames[i], thresholds[i]))
      return nullptr;
  }
  // Here None does mean "not given" and leaves the list empty, whereas set_codes refuses it.
  if (given[9] && given[9] != Py_None && !read_codes(given[9], "LintConfig", codes)) return nullptr;
  // The object is allocated only after every argument has been checked, so the error returns above
  // have no half-built object to release.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  LintConfigObject* c = as_config(self);
  // The allocated memory is only zeroed, so the vector must be constructed in place before
  // anything can release `self`: the dealloc runs its destructor unconditionally.
  new (&c->disabled_codes) std::vector<std::string>(std::move(codes));
  for (int i = 0; i < 5; ++i) c->flags[i] = flags[i];
  for (int i = 0; i < 4; ++i) c->thresholds[i] = thresholds[i];
  return self;
}

void lint_config_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  using Codes = std::vector<std::string>;
  // The vector is destroyed by hand before its memory is freed, as Python runs no C++ destructors;
  // otherwise the codes' storage would leak.
  as_config(self)->disabled_codes.~Codes();
  type->tp_free(self);
  Py_DECREF(type);
}

// True means that the deletion was refused and the error is set, the opposite sense to the read_
// functions, where true is success.
bool refuse_delete(PyObject* value) {
  if (value) return false;
  PyErr_SetString(PyExc_TypeError, msg::kCannotDelete);
  return true;
}

template <int I>
PyObject* get_flag(PyObject* self, void*) {
  return PyBool_FromLong(as_config(self)->flags[I]);
}

// The new value is checked and stored in one step on the live field; a refused value leaves the
// old setting in place.
template <int I>
int set_flag(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  return read_flag(value, nullptr, kFlagNames[I], as_config(self)->flags[I]) ? 0 : -1;
}

template <int I>
PyObject* get_threshold(PyObject* self, void*) {
  return PyLong_FromUnsignedLongLong(as_config(self)->thresholds[I]);
}

template <int I>
int set_threshold(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  return read_threshold(value, nullptr, kThresholdNames[I], as_config(self)->thresholds[I]) ? 0 : -1;
}

// Builds a new list on each read, so appending to the result does not change the settings; the
// whole list has to be assigned back.
PyObject* get_codes(PyObject* self, void*) {
  const std::vector<std::string>& codes = as_config(self)->disabled_codes;
  PyObject* list = PyList_New(static_cast<Py_ssize_t>(codes.size()));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    PyObject* text = new_text(codes[i]);
    if (!text) {
      // Releasing a partly filled list is fine: its unset entries are null and are skipped.
      Py_DECREF(list);
      return nullptr;
    }
    // The list takes over the reference to `text`, so it is not released here.
    PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), text);
  }
  return list;
}

int set_codes(PyObject* self, PyObject* value, void*) {
  if (refuse_delete(value)) return -1;
  return read_codes(value, nullptr, as_config(self)->disabled_codes) ? 0 : -1;
}

// Flags are written as lower-case true and false, not in Python's spelling. The codes E1 and W2
// come out as "E1", "W2", and an empty list adds nothing.
PyObject* lint_config_repr(PyObject* self) {
  const LintConfigObject* c = as_config(self);
  auto word = [](bool b) { return b ? "true" : "false"; };
  std::string codes;
  for (std::size_t i = 0; i < c->disabled_codes.size(); ++i) {
    if (i) codes += ", ";
    codes += '"';
    codes += c->disabled_codes[i];
    codes += '"';
  }
  return new_text(fmt::format(msg::kLintConfigRepr, word(c->flags[0]), word(c->flags[1]), word(c->flags[2]),
                              word(c->flags[3]), word(c->flags[4]), c->thresholds[0], c->thresholds[1],
                              c->thresholds[2], c->thresholds[3], codes));
}

// No closure is needed, because each accessor carries its index as a template argument. That index
// must match the name tables: `max_function_length` uses 2, its place in kThresholdNames, or error
// messages would name another setting.
PyGetSetDef lint_config_getset[] = {
    {"disabled_codes", get_codes, set_codes, const_cast<char*>(doc::kDisabledCodes), nullptr},
    {"max_nesting_depth", get_threshold<0>, set_threshold<0>, nullptr, nullptr},
    {"max_cyclomatic_complexity", get_threshold<1>, set_threshold<1>, nullptr, nullptr},
    {"max_function_length", get_threshold<2>, set_threshold<2>, nullptr, nullptr},
    {"max_parameters", get_threshold<3>, set_threshold<3>, nullptr, nullptr},
    {"check_syntax", get_flag<0>, set_flag<0>, nullptr, nullptr},
    {"check_style", get_flag<1>, set_flag<1>, nullptr, nullptr},
    {"check_semantic", get_flag<2>, set_flag<2>, nullptr, nullptr},
    {"check_ir", get_flag<3>, set_flag<3>, nullptr, nullptr},
    {"check_names", get_flag<4>, set_flag<4>, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The settings are filled in by `tp_new` alone; there is no `tp_init`, so calling `__init__` again
// on an existing object changes nothing.
PyType_Slot lint_config_slots[] = {
    {Py_tp_doc, const_cast<char*>(doc::kLintConfig)},
    {Py_tp_new, reinterpret_cast<void*>(lint_config_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(lint_config_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(lint_config_repr)},
    {Py_tp_getset, lint_config_getset},
    {0, nullptr},
};

// Unlike the other two types, this one may be called from Python, which is how a configuration is
// made.
PyType_Spec lint_config_spec = {"builtins.LintConfig", sizeof(LintConfigObject), 0, Py_TPFLAGS_DEFAULT,
                                lint_config_slots};
std::atomic<PyObject*> lint_config_type_slot{nullptr};

}  // namespace lint_types_detail

// The first call also creates the four values; later calls only load the slot. The returned type
// is borrowed.
PyTypeObject* severity_type_object() {
  using namespace lint_types_detail;
  return bare_type_object(severity_type_slot, severity_spec, "Severity", add_severity_values);
}

PyTypeObject* diagnostic_type_object() {
  using namespace lint_types_detail;
  return bare_type_object(diagnostic_type_slot, diagnostic_spec, "Diagnostic", nullptr);
}

PyTypeObject* lint_config_type_object() {
  using namespace lint_types_detail;
  return bare_type_object(lint_config_type_slot, lint_config_spec, "LintConfig", nullptr);
}

PyObject* severity_object(lint::Severity severity) {
  PyTypeObject* type = severity_type_object();
  if (!type) return nullptr;
  PyObject* value =
      PyDict_GetItemString(type->tp_dict, lint_types_detail::kSeverityAttributes[static_cast<int>(severity) & 3]);
  // PyDict_GetItemString returns null without raising when the key is absent, so the error the
  // caller expects has to be set here.
  if (!value) PyErr_SetString(PyExc_RuntimeError, "Severity value missing");
  return value;
}

// The record is moved from only after the type and the memory have been obtained, so a null return
// leaves the caller's record untouched.
PyObject* new_diagnostic(lint::Diagnostic&& record) {
  PyTypeObject* type = diagnostic_type_object();
  if (!type) return nullptr;
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  new (&reinterpret_cast<lint_types_detail::DiagnosticObject*>(self)->record) lint::Diagnostic(std::move(record));
  return self;
}

// The codes and numbers are copied out, so later writes to the Python object do not reach the
// returned options. The cast is unchecked.
lint::LintOptions lint_options_of(PyObject* config) {
  const auto* c = lint_types_detail::as_config(config);
  lint::LintOptions o;
  o.disabled_codes.insert(c->disabled_codes.begin(), c->disabled_codes.end());
  // The indexes here and below follow kThresholdNames and kFlagNames; reordering those tables
  // without changing these lines would silently swap settings.
  o.max_nesting_depth = c->thresholds[0];
  o.max_cyclomatic_complexity = c->thresholds[1];
  o.max_function_length = c->thresholds[2];
  o.max_parameters = c->thresholds[3];
  o.check_syntax = c->flags[0];
  o.check_style = c->flags[1];
  o.check_semantic = c->flags[2];
  o.check_ir = c->flags[3];
  o.check_names = c->flags[4];
  return o;
}

}  // namespace velmor::source_tools
