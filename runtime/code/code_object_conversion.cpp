#include "runtime/code/code_object_conversion.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/vm/opcode.h"
#include "engine/pure_cells.h"
#include "runtime/code/code_validation.h"
#include "runtime/code/frame_messages.h"
#include "runtime/code/py_code_object.h"
#include "runtime/code/py_integer.h"
#include "runtime/value/object_table.h"
#include "runtime/value/plugin_values.h"
#include "runtime/value/py_convert.h"

namespace velmor::vm {
namespace code_conversion_impl {

using Constant = OwnedConstant<ValueConstantTraits>;
using engine::PureCodeObject;
using engine::PureValue;

template <class T>
tl::unexpected<PyError> fail(tl::expected<T, PyError>& r) {
  return tl::unexpected(std::move(r.error()));
}

tl::expected<PyRef, PyError> attribute(PyObject* object, const char* name) {
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, name));
  if (!value) return tl::unexpected(PyError::fetch());
  return value;
}

tl::expected<void, PyError> strings_from(PyObject* tuple, const char* what, std::vector<std::string>& out, bool by_str) {
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(tuple); ++i) {
    PyRef item = PyRef::borrow(PyTuple_GET_ITEM(tuple, i));
    auto text = by_str ? py_str_text(item.get()) : py_to_string(item.get(), what);
    if (!text) return fail(text);
    out.push_back(std::move(*text));
  }
  return {};
}

// The pure compiler's nested codes, made into Python CodeObjects on demand (containers of
// constants may refer to them too).
class NestedCodes final : public PureCodeTable {
 public:
  NestedCodes(const engine::PureCodeList& codes, std::size_t count) : codes_(codes), count_(count) {}
  std::size_t size() const override { return count_; }
  tl::expected<PyRef, PyError> code_object(std::size_t i) const override;

 private:
  const engine::PureCodeList& codes_;
  std::size_t count_;
};

bool is_code_reference(PureValue w, std::size_t count) {
  return ((w.bits >> 47) & 0xFFFF) == 0xFFF7 && static_cast<uint32_t>(w.bits) < count;
}

// A str constant made only of ASCII letters, digits and underscores: a name, a key, a word.
bool is_name_like(const std::string& text) {
  for (const char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// A str of name-like (ASCII) text, its bytes copied straight in: the UTF-8 decoder would find
// nothing to decode. The empty str and single characters come from PyUnicode_FromStringAndSize,
// which gives the interpreter's shared objects for them.
PyObject* ascii_str(const std::string& text) {
  const auto size = static_cast<Py_ssize_t>(text.size());
  if (size <= 1) return PyUnicode_FromStringAndSize(text.data(), size);
  PyObject* made = PyUnicode_New(size, 127);
  if (made) std::memcpy(PyUnicode_1BYTE_DATA(made), text.data(), text.size());
  return made;
}

// A tuple constant of name-like strs (a keyword call's names, `("maxsplit",)`) made of interned
// strs, as a str constant of its own is: the called function's argument parser then finds each
// name by identity instead of comparing the text, at every call. Nothing for any other tuple.
std::optional<tl::expected<Value, PyError>> interned_names_tuple(const engine::TupleCell& cell) {
  const std::vector<engine::PureRef>& items = cell.items;
  if (items.empty()) return std::nullopt;
  for (const engine::PureRef& item : items) {
    const PureValue v = item.get();
    if (v.is_float() || !v.is(engine::PureTag::Str) || !is_name_like(v.as_str()->text)) return std::nullopt;
  }
  PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!tuple) return tl::unexpected(PyError::fetch());
  for (std::size_t i = 0; i < items.size(); ++i) {
    PyObject* made = ascii_str(items[i].get().as_str()->text);
    if (!made) return tl::unexpected(PyError::fetch());
    PyUnicode_InternInPlace(&made);
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), made);  // the new tuple's slot takes it
  }
  return handle_from_pyobject(std::move(tuple));
}

tl::expected<Value, PyError> convert_word(PureValue w, const PureCodeTable& table) {
  if (is_code_reference(w, table.size())) {
    auto code = table.code_object(static_cast<uint32_t>(w.bits));
    if (!code) return tl::unexpected(std::move(code.error()));
    // A CodeObject is no kind the VM keeps as a word of its own: its handle takes the new
    // reference, without the walk of from_pyobject's checks and a second reference.
    return handle_from_pyobject(std::move(*code));
  }
  if (!w.is_float() && w.is(engine::PureTag::Str) && is_name_like(w.as_str()->text)) {
    // Interned, so that the same key written in two functions (a dict built in one, its keys
    // read in another) is one object: a dict lookup then finds it by identity instead of
    // comparing the text.
    PyObject* made = ascii_str(w.as_str()->text);
    if (!made) return tl::unexpected(PyError::fetch());
    PyUnicode_InternInPlace(&made);
    // An exact str is always a handle: the handle takes the reference.
    return handle_from_pyobject(PyRef::steal(made));
  }
  if (!w.is_float() && w.is(engine::PureTag::Tuple)) {
    if (std::optional<tl::expected<Value, PyError>> names = interned_names_tuple(*w.as_tuple())) return std::move(*names);
  }
  return convert_pure_value(w, &table);
}

}  // namespace code_conversion_impl

PyError code_object_field_error(std::string_view field, PyObject* offending) {
  std::string text = field == "slotmap"
                         ? fmt::format(msg::kSlotmapExpectedDict, py_type_name(offending))
                         : fmt::format(msg::kFieldExpectedTuple, field, py_type_name(offending));
  return make_py_error(PyExc_TypeError, text);
}

tl::expected<void, PyError> bytecode_from_py_tuple(PyObject* tuple, CodeObject& record) {
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  record.bytecode.reserve(record.bytecode.size() + static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::borrow(PyTuple_GET_ITEM(tuple, i));
    if (!PyTuple_Check(item.get()))
      return tl::unexpected(make_py_error(
          PyExc_TypeError, fmt::format(msg::kBytecodeItemNotTuple, i, py_type_name(item.get()))));
    Py_ssize_t length = PyTuple_GET_SIZE(item.get());
    if (length < 2)
      return tl::unexpected(
          make_py_error(PyExc_ValueError, fmt::format(msg::kBytecodeItemTooShort, i, length)));
    auto op = py_to_u8(PyTuple_GET_ITEM(item.get(), 0));
    if (!op) return code_conversion_impl::fail(op);
    auto arg = py_to_u32(PyTuple_GET_ITEM(item.get(), 1));
    if (!arg) return code_conversion_impl::fail(arg);
    auto code = opcode_from_byte(*op);
    if (!code)
      return tl::unexpected(
          make_py_error(PyExc_ValueError, fmt::format(msg::kBytecodeUnknownOpcode, i, *op)));
    record.bytecode.push_back(Instruction{*code, *arg});
  }
  return {};
}

tl::expected<void, PyError> values_from_py_tuple(PyObject* tuple, CodeObject& record) {
  Py_ssize_t n = PyTuple_GET_SIZE(tuple);
  record.constants.reserve(record.constants.size() + static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyRef item = PyRef::borrow(PyTuple_GET_ITEM(tuple, i));
    auto v = from_pyobject(item.get());
    if (!v) return code_conversion_impl::fail(v);
    record.constants.push_back(OwnedConstant<ValueConstantTraits>::adopt(*v));
  }
  return {};
}

tl::expected<CodeRef, PyError> code_object_from_python(PyObject* object) {
  namespace impl = code_conversion_impl;
  if (is_code_object(object)) return code_object_record(object);

  CodeObject record;
  record.vararg_idx = -1;
  record.is_pure = false;

  auto name = impl::attribute(object, "name");
  if (!name) return impl::fail(name);
  if (PyUnicode_Check(name->get())) {
    auto text = py_to_string(name->get(), "name");
    if (!text) return impl::fail(text);
    record.name = std::move(*text);
  } else {
    record.name = std::string(msg::kDuckCodeName);
  }

  auto bytecode = impl::attribute(object, "bytecode");
  if (!bytecode) return impl::fail(bytecode);
  if (!PyTuple_Check(bytecode->get())) return tl::unexpected(code_object_field_error("bytecode", bytecode->get()));
  if (auto r = bytecode_from_py_tuple(bytecode->get(), record); !r) return impl::fail(r);

  auto constants = impl::attribute(object, "constants");
  if (!constants) return impl::fail(constants);
  if (!PyTuple_Check(constants->get())) return tl::unexpected(code_object_field_error("constants", constants->get()));
  if (auto r = values_from_py_tuple(constants->get(), record); !r) return impl::fail(r);

  auto names = impl::attribute(object, "names");
  if (!names) return impl::fail(names);
  if (!PyTuple_Check(names->get())) return tl::unexpected(code_object_field_error("names", names->get()));
  if (auto r = impl::strings_from(names->get(), "names", record.names, false); !r) return impl::fail(r);

  auto nlocals = impl::attribute(object, "nlocals");
  if (!nlocals) return impl::fail(nlocals);
  auto n_locals = py_to_u64(nlocals->get());
  record.nlocals = n_locals ? *n_locals : 0;

  auto nargs = impl::attribute(object, "nargs");
  if (!nargs) return impl::fail(nargs);
  auto n_args = py_to_u64(nargs->get());
  record.nargs = n_args ? *n_args : 0;

  auto vararg_idx = impl::attribute(object, "vararg_idx");
  if (!vararg_idx) return impl::fail(vararg_idx);
  auto vararg = py_to_i32(vararg_idx->get());
  record.vararg_idx = vararg ? *vararg : -1;

  auto varnames = impl::attribute(object, "varnames");
  if (!varnames) return impl::fail(varnames);
  if (!PyTuple_Check(varnames->get())) return tl::unexpected(code_object_field_error("varnames", varnames->get()));
  if (auto r = impl::strings_from(varnames->get(), "varnames", record.varnames, true); !r) return impl::fail(r);

  auto slotmap = impl::attribute(object, "slotmap");
  if (!slotmap) return impl::fail(slotmap);
  if (!PyDict_Check(slotmap->get())) return tl::unexpected(code_object_field_error("slotmap", slotmap->get()));
  {
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(slotmap->get(), &pos, &k, &v)) {
      PyRef key = PyRef::borrow(k);
      PyRef value = PyRef::borrow(v);
      auto text = py_str_text(key.get());
      if (!text) return impl::fail(text);
      auto slot = py_to_u64(value.get());
      if (!slot) return impl::fail(slot);
      record.slotmap.insert_or_assign(std::move(*text), *slot);
    }
  }

  auto defaults = impl::attribute(object, "defaults");
  if (!defaults) return impl::fail(defaults);
  if (!PyTuple_Check(defaults->get())) return tl::unexpected(code_object_field_error("defaults", defaults->get()));
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(defaults->get()); ++i) {
    PyRef item = PyRef::borrow(PyTuple_GET_ITEM(defaults->get(), i));
    auto v = from_pyobject(item.get());
    if (!v) return impl::fail(v);
    record.defaults.push_back(OwnedConstant<ValueConstantTraits>::adopt(*v));
  }

  auto freevars = impl::attribute(object, "freevars");
  if (!freevars) return impl::fail(freevars);
  if (!PyTuple_Check(freevars->get())) return tl::unexpected(code_object_field_error("freevars", freevars->get()));
  if (auto r = impl::strings_from(freevars->get(), "freevars", record.freevars, false); !r) return impl::fail(r);

  PyRef pure = PyRef::steal(PyObject_GetAttrString(object, "is_pure"));
  if (!pure) PyErr_Clear();
  record.is_pure = pure && pure.get() == Py_True;

  record.complexity = record.bytecode.size();
  if (auto problem = validate_code(record)) return tl::unexpected(invalid_code_error(record, *problem));
  return share_code_object(std::move(record));
}

namespace code_conversion_impl {

tl::expected<VMPattern, PyError> convert_pattern(const engine::PurePattern& p, const PureCodeTable& table) {
  VMPattern out;
  out.kind = p.kind;
  out.slot = p.slot;
  out.star_slot = p.star_slot;
  out.name = p.name;
  out.fields = p.fields;
  out.variant = p.variant;
  if (p.kind == PatternKind::Literal) {
    auto v = convert_pure_value(p.literal.get(), &table);
    if (!v) return tl::unexpected(std::move(v.error()));
    out.literal = OwnedConstant<ValueConstantTraits>::adopt(*v);
  }
  out.items.reserve(p.items.size());
  for (const engine::PurePattern& item : p.items) {
    auto converted = convert_pattern(item, table);
    if (!converted) return converted;
    out.items.push_back(std::move(*converted));
  }
  return out;
}

// One record of the pure compiler as a native record. The word tables are converted first,
// while `code` is whole (a nested code that refers back to itself recurses into the
// interpreter's depth limit), then the rest is copied, or moved when `code` is an rvalue.
template <class Record>
tl::expected<void, PyError> convert_record_into(Record&& code, const PureCodeTable& table, CodeObject& out) {
  // A nested code that refers back to itself would recurse for ever; the interpreter's depth
  // limit turns that (and absurd nesting) into a RecursionError.
  if (Py_EnterRecursiveCall(" while converting nested code objects")) return tl::unexpected(PyError::fetch());
  struct Leave {
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;

  out.constants.reserve(code.constants.size());
  for (const engine::PureConstant& c : code.constants) {
    auto v = convert_word(c.get(), table);
    if (!v) return fail(v);
    out.constants.push_back(OwnedConstant<ValueConstantTraits>::adopt(*v));
  }
  out.patterns.reserve(code.patterns.size());
  for (const engine::PurePattern& p : code.patterns) {
    auto converted = convert_pattern(p, table);
    if (!converted) return fail(converted);
    out.patterns.push_back(std::move(*converted));
  }
  out.defaults.reserve(code.defaults.size());
  for (const engine::PureConstant& d : code.defaults) {
    auto v = convert_pure_value(d.get(), &table);
    if (!v) return fail(v);
    out.defaults.push_back(OwnedConstant<ValueConstantTraits>::adopt(*v));
  }
  out.bytecode = std::forward<Record>(code).bytecode;
  out.names = std::forward<Record>(code).names;
  out.varnames = std::forward<Record>(code).varnames;
  out.name = std::forward<Record>(code).name;
  out.freevars = std::forward<Record>(code).freevars;
  out.line_table = std::forward<Record>(code).line_table;
  out.union_members = std::forward<Record>(code).union_members;
  out.composite_annotations = std::forward<Record>(code).composite_annotations;
  out.generic_annotations = std::forward<Record>(code).generic_annotations;
  out.slotmap = std::forward<Record>(code).slotmap;
  out.nlocals = code.nlocals;
  out.nargs = code.nargs;
  out.complexity = code.complexity;
  out.ir_payload = std::forward<Record>(code).ir_payload;
  out.vararg_idx = code.vararg_idx;
  out.is_pure = code.is_pure;
  return {};
}

template <class Record>
tl::expected<CodeObject, PyError> convert_record(Record&& code, const PureCodeTable& table) {
  CodeObject out;
  if (auto r = convert_record_into(std::forward<Record>(code), table, out); !r) return tl::unexpected(std::move(r.error()));
  return out;
}

// A nested code as the Python object of its reference, converted straight into the record it
// is shared through (a record made first and moved there costs two moves of every field).
template <class Record>
tl::expected<PyRef, PyError> nested_code_object(Record&& code, const PureCodeTable& table) {
  CodeRef made = make_arc<CodeObject>();
  if (auto r = convert_record_into(std::forward<Record>(code), table, *made.get()); !r)
    return tl::unexpected(std::move(r.error()));
  return wrap_code_object(std::move(made));
}

// count_ never exceeds the codes (the entry points clamp it before making the table).
tl::expected<PyRef, PyError> NestedCodes::code_object(std::size_t i) const { return nested_code_object(codes_[i], *this); }

// The nested codes of an output that is read nowhere else, made into CodeObjects on demand as
// NestedCodes does. When every nested code is referred to by one constant or default alone
// (what the compiler writes), each is made once, and takes its record's tables. Otherwise
// (a code referred to again, or words that may hold references inside them) every code is
// copied for each reference, so that each reference still gets an instance of its own.
class ConsumedCodes final : public PureCodeTable {
 public:
  ConsumedCodes(const PureCodeObject& program, engine::PureCodeList& codes) : codes_(codes), count_(codes.size()) {
    std::vector<bool> referenced(count_, false);
    auto count = [&](PureValue w) {
      if (is_code_reference(w, count_)) {
        if (referenced[static_cast<uint32_t>(w.bits)]) movable_ = false;
        referenced[static_cast<uint32_t>(w.bits)] = true;
      } else if (w.is_heap() && !w.is(engine::PureTag::Str) && !w.is(engine::PureTag::BigInt) &&
                 !w.is(engine::PureTag::Bytes)) {
        movable_ = false;
      }
    };
    auto count_code = [&](const PureCodeObject& code) {
      for (const engine::PureConstant& c : code.constants) count(c.get());
      for (const engine::PureConstant& d : code.defaults) count(d.get());
      if (!code.patterns.empty()) movable_ = false;
    };
    count_code(program);
    for (const PureCodeObject& code : codes) count_code(code);
  }
  std::size_t size() const override { return count_; }
  tl::expected<PyRef, PyError> code_object(std::size_t i) const override {
    return movable_ ? nested_code_object(std::move(codes_[i]), *this) : nested_code_object(std::as_const(codes_[i]), *this);
  }

 private:
  engine::PureCodeList& codes_;
  std::size_t count_;  // a deque computes its size; this is read for every constant
  bool movable_ = true;
};

}  // namespace code_conversion_impl

tl::expected<VMPattern, PyError> convert_pure_pattern(const engine::PurePattern& p,
                                                      const engine::PureCodeList& codes,
                                                      std::size_t count) {
  if (count > codes.size()) count = codes.size();
  return code_conversion_impl::convert_pattern(p, code_conversion_impl::NestedCodes(codes, count));
}

tl::expected<CodeObject, PyError> code_object_to_python(const engine::PureCodeObject& code,
                                                        const engine::PureCodeList& codes,
                                                        std::size_t count) {
  if (count > codes.size()) count = codes.size();
  return code_conversion_impl::convert_record(code, code_conversion_impl::NestedCodes(codes, count));
}

tl::expected<CodeObject, PyError> code_object_to_python(engine::PureCompileOutput&& output) {
  code_conversion_impl::ConsumedCodes table(output.code, output.function_codes);
  return code_conversion_impl::convert_record(std::move(output.code), table);
}

tl::expected<PyRef, PyError> pure_output_to_code_object(const engine::PureCompileOutput& output) {
  auto record = code_object_to_python(output.code, output.function_codes, output.function_codes.size());
  if (!record) return tl::unexpected(std::move(record.error()));
  return wrap_code_object(share_code_object(std::move(*record)));
}

}  // namespace velmor::vm
