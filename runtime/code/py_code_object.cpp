/*
 * Exposes a CodeObject record to Python as an immutable-looking class that can be built, read,
 * printed and pickled. The constructor converts each argument into a fresh record, validates it
 * and stores it behind a shared CodeRef; getters copy fields out into new Python objects under a
 * shared borrow. Pickling splits the record in two: constructor arguments, plus an optional state
 * tuple that __setstate__ puts back. Because annotation tables arrive only with that state,
 * operands that index them may be unchecked at first; operands_checked remembers this, and
 * code_object_record settles it before native code gets the record.
 */
#include "runtime/code/py_code_object.h"

#include <fmt/format.h>

#include <new>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/opcode.h"
#include "core/vm/type_annotation.h"
#include "runtime/code/code_validation.h"
#include "runtime/code/disassembly.h"
#include "runtime/code/frame_messages.h"
#include "runtime/code/pattern_pickle.h"
#include "runtime/code/py_integer.h"
#include "runtime/value/fatal_error.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace py_code_object_impl {

using Constant = OwnedConstant<ValueConstantTraits>;

// Moves the error out of `r` so that it can be returned from a function with a different expected
// type. `r` holds a moved-from error afterwards and must not be read again.
template <class T>
tl::unexpected<PyError> fail(tl::expected<T, PyError>& r) {
  return tl::unexpected(std::move(r.error()));
}

// Re-raises a conversion error of a constructor argument with the argument named in front.
PyError name_argument(const char* argument, PyError error) {
  // `cls` is read from `error`, so `error` has to stay whole until the new exception is built; the
  // class is kept and only the text changes.
  PyObject* cls = error.type();
  PyRef text = PyRef::steal(error.value() ? PyObject_Str(error.value()) : nullptr);
  const char* detail = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  // An exception with no value, a failing str() or text with no UTF-8 form ends here. The
  // secondary failure is cleared so that the original error can be raised with no other exception
  // pending.
  if (!detail) {
    PyErr_Clear();
    return error;
  }
  return make_py_error(cls, fmt::format(msg::kArgumentError, argument, detail));
}

// For arguments of the wrong Python type, where there is no conversion error to extend;
// name_argument covers values whose conversion was tried and failed.
PyError argument_type_error(const char* argument, const char* expected, PyObject* got) {
  return make_py_error(PyExc_TypeError,
                       fmt::format(msg::kArgumentTypeUnquoted, argument, expected, py_type_name(got)));
}

// ---- Getter conversions -------------------------------------------------------------------

PyObject* bytecode_to_py_tuple(const CodeObject& c) {
  // The tuple builders below share one ownership pattern: PyTuple_SET_ITEM takes over the item's
  // reference, and an early return lets the PyRef free the partly filled tuple, whose unset slots
  // are null and are skipped on deallocation.
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(c.bytecode.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < c.bytecode.size(); ++i) {
    PyObject* pair = Py_BuildValue("(BI)", static_cast<unsigned char>(c.bytecode[i].op),
                                   static_cast<unsigned int>(c.bytecode[i].arg));
    if (!pair) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), pair);
  }
  return tuple.release();
}

// Serves both constants and defaults. The release() passes the reference held by `object` to the
// tuple, which is why None is wrapped with borrow first: that gives the tuple a reference of its
// own.
PyObject* values_to_py_tuple(const std::vector<Constant>& values) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(values.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    Value v = values[i].get();
    // The unbound default marker is no value Python could hold.
    PyRef object = v == kUnboundMarker ? PyRef::borrow(Py_None) : to_pyobject(v);
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), object.release());
  }
  return tuple.release();
}

PyObject* strings_to_py_tuple(const std::vector<std::string>& strings) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(strings.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < strings.size(); ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), py_string(strings[i]).release());
  return tuple.release();
}

PyObject* slotmap_to_py_dict(const CodeObject& c) {
  PyRef dict = PyRef::steal(PyDict_New());
  if (!dict) return nullptr;
  for (const auto& [name, slot] : c.slotmap) {
    PyRef key = py_string(name);
    PyRef value = py_int(slot);
    // Unlike PyTuple_SET_ITEM, PyDict_SetItem takes its own references, so key and value are kept
    // in PyRefs and dropped at the end of each round.
    if (PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return nullptr;
  }
  return dict.release();
}

PyObject* line_table_to_py_tuple(const CodeObject& c) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(c.line_table.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < c.line_table.size(); ++i)
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), py_int(c.line_table[i]).release());
  return tuple.release();
}

// ---- Constructor conversions --------------------------------------------------------------

tl::expected<void, PyError> bytecode_from_tuple(PyObject* tuple, CodeObject& c) {
  // The caller has already checked that `tuple` is a tuple; the size macro does no check. A
  // tuple's length is fixed, so `n` stays valid even if converting an item runs Python code.
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  c.bytecode.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::borrow(PyTuple_GET_ITEM(tuple, i));
    if (!PyTuple_Check(item.get()))
      return tl::unexpected(make_py_error(
          PyExc_TypeError, fmt::format(msg::kBytecodeItemNotTuple, i, py_type_name(item.get()))));
    // Only the first two elements are used: a longer item such as (5, 300, 7) is read as (5, 300),
    // while a shorter one raises the IndexError that indexing it in Python would give.
    if (PyTuple_GET_SIZE(item.get()) < 2) {
      PyErr_SetString(PyExc_IndexError, "tuple index out of range");
      return tl::unexpected(PyError::fetch());
    }
    auto op = py_to_u8(PyTuple_GET_ITEM(item.get(), 0));
    if (!op) return fail(op);
    auto arg = py_to_u32(PyTuple_GET_ITEM(item.get(), 1));
    if (!arg) return fail(arg);
    // Both numbers are converted before the opcode is looked up, so an item with an unknown opcode
    // and a bad argument reports the argument. Past this point an Instruction holds only an opcode
    // that opcode_from_byte accepted.
    auto code = opcode_from_byte(*op);
    if (!code)
      return tl::unexpected(make_py_error(PyExc_ValueError, fmt::format(msg::kInvalidOpcode, *op)));
    c.bytecode.push_back(Instruction{*code, *arg});
  }
  return {};
}

// Appends to `out` as it goes, so a failure leaves the earlier values there. That is harmless to
// the constructor, which drops its whole local record on any error.
tl::expected<void, PyError> values_from_tuple(PyObject* tuple, std::vector<Constant>& out) {
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::borrow(PyTuple_GET_ITEM(tuple, i));
    auto v = from_pyobject(item.get());
    if (!v) return fail(v);
    out.push_back(Constant::adopt(*v));
  }
  return {};
}

tl::expected<void, PyError> strings_from_tuple(PyObject* tuple, const char* what, std::vector<std::string>& out) {
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    auto s = py_to_string(PyTuple_GET_ITEM(tuple, i), what);
    if (!s) return fail(s);
    out.push_back(std::move(*s));
  }
  return {};
}

tl::expected<void, PyError> slotmap_from_dict(PyObject* dict, SlotMap& out) {
  Py_ssize_t pos = 0;
  PyObject *k = nullptr, *v = nullptr;
  while (PyDict_Next(dict, &pos, &k, &v)) {
    // PyDict_Next lends its references. Holding both keeps key and value alive while they are
    // converted, even if a conversion were to run Python code that changes the dict.
    PyRef key = PyRef::borrow(k);
    PyRef value = PyRef::borrow(v);
    auto name = py_to_string(key.get(), "slotmap key");
    if (!name) return fail(name);
    auto slot = py_to_u64(value.get());
    if (!slot) return fail(slot);
    // Should two distinct keys convert to the same text, the one visited later wins.
    out.insert_or_assign(std::move(*name), *slot);
  }
  return {};
}

// ---- Pickled extra state ------------------------------------------------------------------
// (line table, is_pure, union member lists, composite annotations, generic annotations,
// IR payload bytes or None). Annotations travel as (kind, number, name, (args...)).

PyObject* annotation_to_py(const TypeAnnotation& a) {
  // Builds the nested argument tuples first, depth first, so a leaf has an empty tuple in fourth
  // place. For example, kind 2, number 7 and name "T" without arguments gives (2, 7, "T", ()).
  PyRef args = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(a.args.size())));
  if (!args) return nullptr;
  for (std::size_t i = 0; i < a.args.size(); ++i) {
    PyObject* item = annotation_to_py(a.args[i]);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(args.get(), static_cast<Py_ssize_t>(i), item);
  }
  PyRef name = py_string(a.name);
  // O adds a reference for the new tuple, so `name` and `args` still release their own on return.
  return Py_BuildValue("(BIOO)", static_cast<unsigned char>(a.kind), static_cast<unsigned int>(a.number), name.get(),
                       args.get());
}

PyObject* annotations_to_py(const std::vector<TypeAnnotation>& list) {
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(list.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < list.size(); ++i) {
    PyObject* item = annotation_to_py(list[i]);
    if (!item) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), item);
  }
  return tuple.release();
}

// Decides whether __reduce__ emits a state at all. A field added to extra_state_to_py needs a test
// here too, or a record in which only that field is set would lose it in pickling.
bool has_extra_state(const CodeObject& c) {
  return !c.line_table.empty() || c.is_pure || !c.union_members.empty() || !c.composite_annotations.empty() ||
         !c.generic_annotations.empty() || c.ir_payload;
}

// The order of the six items is a contract with extra_state_from_py, which reads them by position
// and insists on exactly six; changing one side means changing the other.
PyObject* extra_state_to_py(const CodeObject& c) {
  PyRef lines = PyRef::steal(line_table_to_py_tuple(c));
  if (!lines) return nullptr;
  PyRef unions = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(c.union_members.size())));
  if (!unions) return nullptr;
  for (std::size_t i = 0; i < c.union_members.size(); ++i) {
    PyObject* members = annotations_to_py(c.union_members[i]);
    if (!members) return nullptr;
    PyTuple_SET_ITEM(unions.get(), static_cast<Py_ssize_t>(i), members);
  }
  PyRef composites = PyRef::steal(annotations_to_py(c.composite_annotations));
  if (!composites) return nullptr;
  PyRef generics = PyRef::steal(annotations_to_py(c.generic_annotations));
  if (!generics) return nullptr;
  // None stands for having no payload, and the reader leaves its payload untouched on None.
  // Borrowing Py_None gives the PyRef a reference it may release, just as it releases the new
  // bytes object in the other case.
  PyRef payload = c.ir_payload ? PyRef::steal(PyBytes_FromStringAndSize(
                                     reinterpret_cast<const char*>(c.ir_payload.data()),
                                     static_cast<Py_ssize_t>(c.ir_payload.size())))
                               : PyRef::borrow(Py_None);
  if (!payload) return nullptr;
  return Py_BuildValue("(OOOOOO)", lines.get(), c.is_pure ? Py_True : Py_False, unions.get(), composites.get(),
                       generics.get(), payload.get());
}

// Returns the same borrowed pointer on success, so the result lives only as long as the caller's
// `object`.
tl::expected<PyObject*, PyError> expect_tuple(PyObject* object, const char* what) {
  if (PyTuple_Check(object)) return object;
  return tl::unexpected(
      make_py_error(PyExc_TypeError, fmt::format(msg::kExpectedTuple, what, py_type_name(object))));
}

tl::expected<TypeAnnotation, PyError> annotation_from_py(PyObject* object, int depth) {
  // Annotations nest to a depth set by the input, so the interpreter's recursion limit guards the
  // C stack: too deep a form ends in RecursionError. The guard object is declared only after the
  // enter call succeeded, so each successful enter is paired with one leave on every return path.
  if (Py_EnterRecursiveCall(" while reading a type annotation")) return tl::unexpected(PyError::fetch());
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  auto tuple = expect_tuple(object, "annotation");
  if (!tuple) return tl::unexpected(std::move(tuple.error()));
  if (PyTuple_GET_SIZE(*tuple) != 4)
    return tl::unexpected(make_py_error(
        PyExc_ValueError, fmt::format(msg::kExpectedPair, "annotation", PyTuple_GET_SIZE(*tuple))));
  auto kind = py_to_u8(PyTuple_GET_ITEM(*tuple, 0));
  if (!kind) return fail(kind);
  // Callable must stay the highest enumerator for this bound to hold. A kind added after it would
  // be refused here until the bound is moved; the test has to come before the cast to
  // AnnotationKind below.
  if (*kind > static_cast<uint8_t>(AnnotationKind::Callable))
    return tl::unexpected(make_py_error(PyExc_ValueError, fmt::format(msg::kBadAnnotationKind, *kind)));
  auto number = py_to_u32(PyTuple_GET_ITEM(*tuple, 1));
  if (!number) return fail(number);
  auto name = py_to_string(PyTuple_GET_ITEM(*tuple, 2), "annotation name");
  if (!name) return fail(name);
  auto args = expect_tuple(PyTuple_GET_ITEM(*tuple, 3), "annotation arguments");
  if (!args) return tl::unexpected(std::move(args.error()));
  TypeAnnotation a{static_cast<AnnotationKind>(*kind), *number, std::move(*name), {}};
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(*args); ++i) {
    auto item = annotation_from_py(PyTuple_GET_ITEM(*args, i), depth + 1);
    if (!item) return item;
    a.args.push_back(std::move(*item));
  }
  return a;
}

tl::expected<std::vector<TypeAnnotation>, PyError> annotations_from_py(PyObject* object, const char* what) {
  auto tuple = expect_tuple(object, what);
  if (!tuple) return tl::unexpected(std::move(tuple.error()));
  std::vector<TypeAnnotation> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(*tuple); ++i) {
    auto a = annotation_from_py(PyTuple_GET_ITEM(*tuple, i), 0);
    if (!a) return tl::unexpected(std::move(a.error()));
    out.push_back(std::move(*a));
  }
  return out;
}

// Holds the parsed state apart from the record, so that code_object_setstate can finish all
// conversions before it changes anything. The defaults match a record without extra state.
struct ExtraState {
  std::vector<uint32_t> line_table;
  bool is_pure = false;
  std::vector<std::vector<TypeAnnotation>> union_members;
  std::vector<TypeAnnotation> composites;
  std::vector<TypeAnnotation> generics;
  IrPayload ir_payload;
};

// Reads the tuple made by extra_state_to_py, item by item in the same order. Since the result is a
// local value, the first bad item abandons everything read so far.
tl::expected<ExtraState, PyError> extra_state_from_py(PyObject* state) {
  auto tuple = expect_tuple(state, "state");
  if (!tuple) return tl::unexpected(std::move(tuple.error()));
  if (PyTuple_GET_SIZE(*tuple) != 6) {
    PyErr_SetString(PyExc_ValueError, "state: expected a tuple of 6 items");
    return tl::unexpected(PyError::fetch());
  }
  ExtraState out;
  auto lines = expect_tuple(PyTuple_GET_ITEM(*tuple, 0), "line_table");
  if (!lines) return tl::unexpected(std::move(lines.error()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(*lines); ++i) {
    auto n = py_to_u32(PyTuple_GET_ITEM(*lines, i));
    if (!n) return fail(n);
    out.line_table.push_back(*n);
  }
  PyObject* pure = PyTuple_GET_ITEM(*tuple, 1);
  // Accepts True and False only; 0 and 1 are refused. With the type settled, comparing with the
  // Py_True singleton is enough.
  if (!PyBool_Check(pure))
    return tl::unexpected(
        make_py_error(PyExc_TypeError, fmt::format(msg::kExpectedBool, "is_pure", py_type_name(pure))));
  out.is_pure = pure == Py_True;
  auto unions = expect_tuple(PyTuple_GET_ITEM(*tuple, 2), "union annotations");
  if (!unions) return tl::unexpected(std::move(unions.error()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(*unions); ++i) {
    auto members = annotations_from_py(PyTuple_GET_ITEM(*unions, i), "union members");
    if (!members) return fail(members);
    out.union_members.push_back(std::move(*members));
  }
  auto composites = annotations_from_py(PyTuple_GET_ITEM(*tuple, 3), "composite annotations");
  if (!composites) return fail(composites);
  out.composites = std::move(*composites);
  auto generics = annotations_from_py(PyTuple_GET_ITEM(*tuple, 4), "generic annotations");
  if (!generics) return fail(generics);
  out.generics = std::move(*generics);
  PyObject* payload = PyTuple_GET_ITEM(*tuple, 5);
  if (payload != Py_None) {
    if (!PyBytes_Check(payload))
      return tl::unexpected(make_py_error(
          PyExc_TypeError, fmt::format(msg::kExpectedTuple, "ir_payload", py_type_name(payload))));
    const auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(payload));
    // The bytes belong to the Python object, which may be gone once unpickling ends, so the
    // payload takes a copy.
    out.ir_payload = IrPayload::copy_of({data, static_cast<std::size_t>(PyBytes_GET_SIZE(payload))});
  }
  return out;
}

// ---- The class ----------------------------------------------------------------------------

PyObject* make_instance(PyTypeObject* type, CodeRef code, bool operands_checked) {
  // tp_alloc returns zeroed memory and runs no C++ constructors, so the reference and the borrow
  // flag are built in place below. Both must be constructed before `self` is returned, since
  // deallocation runs their destructors.
  PyObject* self = type->tp_alloc(type, 0);
  if (!self) return nullptr;
  CodeObjectInstance* c = as_code_object(self);
  new (&c->code) CodeRef(std::move(code));
  new (&c->borrow) PyBorrowFlag();
  c->operands_checked = operands_checked;
  return self;
}

// Does all the set-up in tp_new; the type has no tp_init slot. The scalar arguments are converted
// before the containers, so with several bad arguments the order of checks below decides which
// error is raised. The record is a local until the last line, and no half-built instance can be
// seen from Python.
PyObject* code_object_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"bytecode", "constants", "names", "nlocals", "varnames", "slotmap",
                                   "nargs",    "defaults",  "name",  "freevars", "vararg_idx", "patterns",
                                   nullptr};
  // `patterns` is the only optional argument and needs a starting value, because the parser leaves
  // it untouched when it is omitted. All these pointers are borrowed from the caller's arguments.
  PyObject *bytecode, *constants, *names, *nlocals, *varnames, *slotmap, *nargs, *defaults, *name, *freevars,
      *vararg_idx, *patterns = Py_None;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOOOOOOOO|O:CodeObject", const_cast<char**>(keywords), &bytecode,
                                   &constants, &names, &nlocals, &varnames, &slotmap, &nargs, &defaults, &name,
                                   &freevars, &vararg_idx, &patterns))
    return nullptr;

  // Hands the error to the interpreter and returns the null that tells it an exception is set.
  auto raise = [](PyError e) -> PyObject* {
    std::move(e).restore();
    return nullptr;
  };
  CodeObject record;
  auto n_locals = py_to_u64(nlocals);
  if (!n_locals) return raise(name_argument("nlocals", std::move(n_locals.error())));
  if (!PyDict_Check(slotmap)) return raise(argument_type_error("slotmap", "dict", slotmap));
  auto n_args = py_to_u64(nargs);
  if (!n_args) return raise(name_argument("nargs", std::move(n_args.error())));
  if (!PyUnicode_Check(name)) return raise(argument_type_error("name", "str", name));
  auto code_name = py_to_string(name, "name");
  if (!code_name) return raise(std::move(code_name.error()));
  auto vararg = py_to_i32(vararg_idx);
  if (!vararg) return raise(name_argument("vararg_idx", std::move(vararg.error())));
  // Omitting `patterns` and passing None mean the same: the record keeps an empty pattern table.
  if (patterns == Py_None) patterns = nullptr;

  if (!PyTuple_Check(bytecode)) return raise(argument_type_error("bytecode", "tuple", bytecode));
  if (auto r = bytecode_from_tuple(bytecode, record); !r) return raise(std::move(r.error()));
  if (!PyTuple_Check(constants)) return raise(argument_type_error("constants", "tuple", constants));
  if (auto r = values_from_tuple(constants, record.constants); !r) return raise(std::move(r.error()));
  if (!PyTuple_Check(names)) return raise(argument_type_error("names", "tuple", names));
  if (auto r = strings_from_tuple(names, "names", record.names); !r) return raise(std::move(r.error()));
  if (!PyTuple_Check(varnames)) return raise(argument_type_error("varnames", "tuple", varnames));
  if (auto r = strings_from_tuple(varnames, "varnames", record.varnames); !r) return raise(std::move(r.error()));
  if (auto r = slotmap_from_dict(slotmap, record.slotmap); !r) return raise(std::move(r.error()));
  if (!PyTuple_Check(defaults)) return raise(argument_type_error("defaults", "tuple", defaults));
  if (auto r = values_from_tuple(defaults, record.defaults); !r) return raise(std::move(r.error()));
  if (!PyTuple_Check(freevars)) return raise(argument_type_error("freevars", "tuple", freevars));
  if (auto r = strings_from_tuple(freevars, "freevars", record.freevars); !r) return raise(std::move(r.error()));
  if (patterns) {
    if (!PyList_Check(patterns)) return raise(argument_type_error("patterns", "list", patterns));
    auto table = patterns_from_py_list(patterns);
    if (!table) return raise(std::move(table.error()));
    record.patterns = std::move(*table);
  }
  record.name = std::move(*code_name);
  record.nlocals = *n_locals;
  record.nargs = *n_args;
  record.vararg_idx = *vararg;
  // Complexity is the instruction count, so three (opcode, argument) pairs give 3. It is derived
  // here and not pickled, because rebuilding the bytecode yields it again.
  record.complexity = record.bytecode.size();
  // Annotation tables are left out of this check because the constructor has no argument for them;
  // when unpickling they come later through __setstate__. Failing on them here would make typed
  // code impossible to unpickle.
  if (auto problem = validate_code(record, OperandCheck::WithoutAnnotationTables))
    return raise(invalid_code_error(record, *problem));
  // Code whose operands do not yet fit the annotation tables is still built, but marked unchecked.
  // __setstate__ recomputes the mark, and code_object_record runs the full check if it is still
  // false.
  bool checked = annotation_operands_fit(record);
  return make_instance(type, share_code_object(std::move(record)), checked);
}

void code_object_dealloc(PyObject* self) {
  // The type is created at run time, so each instance holds a reference to it. It is read before
  // the memory is freed and released last, because tp_free is reached through it.
  PyTypeObject* type = Py_TYPE(self);
  as_code_object(self)->~CodeObjectInstance();
  type->tp_free(self);
  Py_DECREF(type);
}

// Runs `read` on the record under a shared borrow.
template <class F>
PyObject* with_record(PyObject* self, F read) {
  // The borrow keeps set_is_pure and __setstate__ out while `read` runs, and raises if one of them
  // is active. The CodeRef copy keeps the record alive independently of the instance. `read` must
  // return a new reference, or null with an exception set.
  CodeObjectInstance* c = as_code_object(self);
  auto borrow = PyBorrow::shared(c->borrow);
  if (!borrow) return nullptr;
  CodeRef code = c->code;
  return read(*code);
}

PyObject* get_bytecode(PyObject* self, void*) { return with_record(self, bytecode_to_py_tuple); }
PyObject* get_constants(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return values_to_py_tuple(c.constants); });
}
PyObject* get_names(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return strings_to_py_tuple(c.names); });
}
PyObject* get_nlocals(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.nlocals); });
}
PyObject* get_varnames(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return strings_to_py_tuple(c.varnames); });
}
PyObject* get_slotmap(PyObject* self, void*) { return with_record(self, slotmap_to_py_dict); }
PyObject* get_nargs(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.nargs); });
}
PyObject* get_defaults(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return values_to_py_tuple(c.defaults); });
}
PyObject* get_name(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return py_string(c.name).release(); });
}
PyObject* get_freevars(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return strings_to_py_tuple(c.freevars); });
}
PyObject* get_vararg_idx(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return PyLong_FromLong(c.vararg_idx); });
}
PyObject* get_is_pure(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return PyBool_FromLong(c.is_pure); });
}
PyObject* get_complexity(PyObject* self, void*) {
  return with_record(self, [](const CodeObject& c) { return PyLong_FromUnsignedLongLong(c.complexity); });
}
PyObject* get_line_table(PyObject* self, void*) { return with_record(self, line_table_to_py_tuple); }

int set_is_pure(PyObject* self, PyObject* value, void*) {
  // CPython calls a setter with a null value for `del obj.is_pure`.
  if (!value) {
    PyErr_SetString(PyExc_TypeError, "can't delete attribute");
    return -1;
  }
  if (!PyBool_Check(value)) {
    argument_type_error("value", "bool", value).restore();
    return -1;
  }
  CodeObjectInstance* c = as_code_object(self);
  auto borrow = PyBorrow::exclusive(c->borrow);
  if (!borrow) return -1;
  // A record someone else holds (a function, a frame, another VM) stays as it is.
  set_code_is_pure(c->code, value == Py_True);
  return 0;
}

PyObject* code_object_repr(PyObject* self) {
  return with_record(self, [](const CodeObject& c) {
    return py_string(fmt::format(msg::kCodeObjectRepr, c.name, c.nlocals, c.nargs)).release();
  });
}

// Returns (class, arguments) or (class, arguments, state) for pickle, which calls the class with
// the arguments and then passes any state to __setstate__.
PyObject* code_object_reduce(PyObject* self, PyObject*) {
  return with_record(self, [self](const CodeObject& c) -> PyObject* {
    PyRef bytecode = PyRef::steal(bytecode_to_py_tuple(c));
    PyRef constants = PyRef::steal(values_to_py_tuple(c.constants));
    PyRef names = PyRef::steal(strings_to_py_tuple(c.names));
    PyRef varnames = PyRef::steal(strings_to_py_tuple(c.varnames));
    PyRef slotmap = PyRef::steal(slotmap_to_py_dict(c));
    PyRef defaults = PyRef::steal(values_to_py_tuple(c.defaults));
    PyRef freevars = PyRef::steal(strings_to_py_tuple(c.freevars));
    // Steal accepts the null of a failed builder, so the seven results can be tested together.
    if (!bytecode || !constants || !names || !varnames || !slotmap || !defaults || !freevars) return nullptr;
    auto patterns = patterns_to_py_list(c.patterns);
    if (!patterns) {
      std::move(patterns.error()).restore();
      return nullptr;
    }
    PyRef name = py_string(c.name);
    // The items follow the constructor's positional order, with K for the two unsigned 64-bit
    // counts and i for the signed vararg_idx. A new constructor argument must be added in the same
    // place here and in `keywords`.
    PyRef args = PyRef::steal(Py_BuildValue("(OOOKOOKOOOiO)", bytecode.get(), constants.get(), names.get(),
                                            static_cast<unsigned long long>(c.nlocals), varnames.get(), slotmap.get(),
                                            static_cast<unsigned long long>(c.nargs), defaults.get(), name.get(),
                                            freevars.get(), static_cast<int>(c.vararg_idx), patterns->get()));
    if (!args) return nullptr;
    PyObject* cls = reinterpret_cast<PyObject*>(Py_TYPE(self));
    if (!has_extra_state(c)) return PyTuple_Pack(2, cls, args.get());
    // Typed code must keep its annotation tables (and its positions and purity) when it
    // crosses into a worker process; they ride along as the pickled state.
    PyRef state = PyRef::steal(extra_state_to_py(c));
    if (!state) return nullptr;
    return PyTuple_Pack(3, cls, args.get(), state.get());
  });
}

PyObject* code_object_setstate(PyObject* self, PyObject* state) {
  // Parsing is finished before the borrow is taken and the record touched, so bad state leaves the
  // object exactly as it was.
  auto extra = extra_state_from_py(state);
  if (!extra) {
    std::move(extra.error()).restore();
    return nullptr;
  }
  CodeObjectInstance* c = as_code_object(self);
  auto borrow = PyBorrow::exclusive(c->borrow);
  if (!borrow) return nullptr;
  // Writing in place is allowed only while this instance is the sole holder of the record. Once a
  // function or frame shares it, the call raises RuntimeError and does not change code in use
  // elsewhere.
  CodeObject* record = c->code.get_mut();
  if (!record) {
    PyErr_SetString(PyExc_RuntimeError, msg::kCodeShared.data());
    return nullptr;
  }
  record->line_table = std::move(extra->line_table);
  record->is_pure = extra->is_pure;
  record->union_members = std::move(extra->union_members);
  record->composite_annotations = std::move(extra->composites);
  record->generic_annotations = std::move(extra->generics);
  record->ir_payload = std::move(extra->ir_payload);
  // The new tables may make operands valid or invalid, so the earlier answer cannot be kept. For
  // typed code being unpickled this is normally where false turns into true.
  c->operands_checked = annotation_operands_fit(*record);
  Py_RETURN_NONE;
}

PyObject* code_object_disassemble(PyObject* self, PyObject*) {
  std::string text;
  // None serves as the success marker here, and the listing leaves through `text`. The write to
  // stdout thus happens after with_record has dropped its borrow, and that same None becomes the
  // method's result.
  PyObject* ok = with_record(self, [&text](const CodeObject& c) -> PyObject* {
    auto listing = disassemble_code(c);
    if (!listing) {
      std::move(listing.error()).restore();
      return nullptr;
    }
    text = std::move(*listing);
    Py_RETURN_NONE;
  });
  if (!ok) return nullptr;
  write_to_stdout_fd(text);
  return ok;
}

// Only is_pure has a setter; assigning to another attribute raises AttributeError. The entry of
// nulls ends the table, as CPython expects.
PyGetSetDef code_object_getset[] = {
    {"bytecode", get_bytecode, nullptr, msg::kDocBytecode, nullptr},
    {"constants", get_constants, nullptr, msg::kDocConstants, nullptr},
    {"names", get_names, nullptr, msg::kDocNames, nullptr},
    {"nlocals", get_nlocals, nullptr, msg::kDocNlocals, nullptr},
    {"varnames", get_varnames, nullptr, msg::kDocVarnames, nullptr},
    {"slotmap", get_slotmap, nullptr, msg::kDocSlotmap, nullptr},
    {"nargs", get_nargs, nullptr, msg::kDocNargs, nullptr},
    {"defaults", get_defaults, nullptr, msg::kDocDefaults, nullptr},
    {"name", get_name, nullptr, msg::kDocName, nullptr},
    {"freevars", get_freevars, nullptr, msg::kDocFreevars, nullptr},
    {"vararg_idx", get_vararg_idx, nullptr, msg::kDocVarargIdx, nullptr},
    {"is_pure", get_is_pure, set_is_pure, msg::kDocIsPure, nullptr},
    {"complexity", get_complexity, nullptr, msg::kDocComplexity, nullptr},
    {"line_table", get_line_table, nullptr, msg::kDocLineTable, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef code_object_methods[] = {
    {"__reduce__", code_object_reduce, METH_NOARGS, msg::kDocReduce},
    {"__setstate__", code_object_setstate, METH_O, msg::kDocCodeSetstate},
    {"disassemble", code_object_disassemble, METH_NOARGS, msg::kDocDisassemble},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot code_object_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(code_object_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(code_object_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(code_object_repr)},
    {Py_tp_getset, code_object_getset},
    {Py_tp_methods, code_object_methods},
    {Py_tp_doc, const_cast<char*>(msg::kCodeObjectDoc)},
    {0, nullptr},
};

// The part of the name before the last dot becomes __module__, which pickle uses to find the
// class, so the type must be reachable there. Without the base-type flag Python code cannot
// subclass it.
PyType_Spec code_object_spec = {
    "velmor._vorn.CodeObject",
    sizeof(CodeObjectInstance),
    0,
    Py_TPFLAGS_DEFAULT,
    code_object_slots,
};

}  // namespace py_code_object_impl

PyTypeObject* code_object_type_object() {
  // Made on the first call and kept for the life of the process; later calls return the same
  // borrowed pointer.
  static PyObject* type = nullptr;
  if (!type) {
    type = PyType_FromSpec(&py_code_object_impl::code_object_spec);
    if (!type) python_allocation_failed(msg::kPyAllocationFailed);
  }
  return reinterpret_cast<PyTypeObject*>(type);
}

// Moves the record behind its reference count; from here on it is reached through CodeRef, and
// changing it in place needs a sole holder.
CodeRef share_code_object(CodeObject&& record) { return make_arc<CodeObject>(std::move(record)); }

// Wraps a record that native code already has, sharing it without a copy. Passing true means
// code_object_record will not check the annotation operands, so they must already fit the tables.
PyRef wrap_code_object(CodeRef code) {
  PyObject* made = py_code_object_impl::make_instance(code_object_type_object(), std::move(code), true);
  if (!made) python_allocation_failed(msg::kPyAllocationFailed);
  return PyRef::steal(made);
}

// The way from the Python object back to the record. `object` must already be known to be a
// CodeObject, since as_code_object is applied without a type check here.
tl::expected<CodeRef, PyError> code_object_record(PyObject* object) {
  CodeObjectInstance* c = as_code_object(object);
  auto borrow = PyBorrow::shared(c->borrow);
  if (!borrow) return tl::unexpected(PyError::fetch());
  // Runs the check that the constructor put off, at the latest moment before the record is handed
  // out. Success is remembered, so it runs once; failure leaves the mark false, and the next call
  // checks and reports again.
  if (!c->operands_checked) {
    if (auto problem = validate_code(*c->code, OperandCheck::AnnotationTablesOnly))
      return tl::unexpected(invalid_code_error(*c->code, *problem));
    c->operands_checked = true;
  }
  return c->code;
}

}  // namespace velmor::vm
