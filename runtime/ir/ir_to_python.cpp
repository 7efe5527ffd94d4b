// The conversion imports velmor.nodes, velmor._vorn and builtins once per call and fetches node
// classes by attribute at each node, so a replaced class in velmor.nodes takes effect at once.
// It follows the tree on the C stack with a depth limit: the trees it is given are bounded
// by their producers, and a deeper one ends in RecursionError rather than in a crash.
#include "runtime/ir/ir_to_python.h"

#include <fmt/format.h>

#include <cctype>
#include <string>
#include <string_view>

#include "runtime/ir/ir_face_messages.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/value/py_error.h"

namespace velmor::ir {
namespace ir_to_python_detail {

using vm::PyRef;

// The float grammar of imaginary literals: an optional sign, then digits with an optional
// fraction and exponent, or inf, infinity, nan in any letter case. Nothing else (no spaces,
// no underscores).
bool is_float_text(std::string_view text) {
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // The lower-cased text after the sign serves the word forms only: "-Infinity" leaves "infinity"
  // and is accepted here. The digit forms are read from the original text below.
  std::string rest;
  for (std::size_t j = i; j < text.size(); ++j) rest += static_cast<char>(std::tolower(static_cast<unsigned char>(text[j])));
  if (rest == "inf" || rest == "infinity" || rest == "nan") return true;
  // Moves k past a run of digits and returns the run's length, so zero tells the caller that no
  // digit stood there.
  auto digits = [&](std::size_t& k) {
    std::size_t from = k;
    while (k < text.size() && std::isdigit(static_cast<unsigned char>(text[k]))) ++k;
    return k - from;
  };
  std::size_t mantissa = digits(i);
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits(i);
  }
  // One digit on either side of the point is enough: "5." and ".5" pass, while "." and "e3" stop
  // here.
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // An exponent mark needs digits after it, so "1e" and "1e+" fail.
    if (digits(i) == 0) return false;
  }
  // Whatever the grammar did not consume makes the text invalid: "1_0" stops at the underscore and
  // "2.5j" at the j.
  return i == text.size();
}

// Holds the modules and the depth of one conversion. start() must succeed before convert() is
// called, because the node lookups use the modules without a check. Failure is an empty PyRef with
// a Python error pending, and each step returns at the first one, so no further Python call
// replaces that error.
class Converter {
 public:
  bool start() {
    nodes_ = PyRef::steal(PyImport_ImportModule("velmor.nodes"));
    if (!nodes_) return false;
    vorn_ = PyRef::steal(PyImport_ImportModule("velmor._vorn"));
    if (!vorn_) return false;
    builtins_ = PyRef::steal(PyImport_ImportModule("builtins"));
    return static_cast<bool>(builtins_);
  }

  // Children are converted through here, never by convert_node directly, so that each level is
  // counted. The root runs at depth_ 0, which lets 10000 nested levels pass and refuses the next.
  // The refusal comes before the increment and so needs no decrement.
  PyRef convert(const IR& n) {
    if (depth_ >= kMaxConversionDepth || native_stack_low()) {
      vm::set_error_text(PyExc_RecursionError, fmt::format(msg::kDepthExceeded, msg::kTooDeepToPython));
      return {};
    }
    ++depth_;
    PyRef result = convert_node(n);
    --depth_;
    return result;
  }

 private:
  PyRef node_class(const char* name) { return PyRef::steal(PyObject_GetAttrString(nodes_.get(), name)); }

  // Takes over the reference to `args`. A null `args` means that building the tuple failed with
  // its error pending, which lets callers pass Py_BuildValue or PyTuple_Pack directly without a
  // check of their own.
  static PyRef call(const PyRef& callable, PyObject* args) {
    if (!args) return {};
    PyRef packed = PyRef::steal(args);
    return PyRef::steal(PyObject_Call(callable.get(), packed.get(), nullptr));
  }

  // Imports at the point of use, so that decimal is loaded only when a tree holds a Decimal node.
  PyRef from_module(const char* module, const char* name) {
    PyRef m = PyRef::steal(PyImport_ImportModule(module));
    if (!m) return {};
    return PyRef::steal(PyObject_GetAttrString(m.get(), name));
  }

  // With `first` given, that node takes slot 0 and the items move up by one: two items and a
  // `first` make a tuple of three.
  PyRef tuple_of(const NodeList& items, const IR* first = nullptr) {
    const Py_ssize_t offset = first ? 1 : 0;
    PyRef tuple = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size()) + offset));
    if (!tuple) return {};
    if (first) {
      PyRef head = convert(*first);
      if (!head) return {};
      // PyTuple_SET_ITEM steals the reference, hence release(). If a later item fails, the
      // unfilled slots are still null, which the tuple's deallocation accepts.
      PyTuple_SET_ITEM(tuple.get(), 0, head.release());
    }
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyRef item = convert(items[i]);
      if (!item) return {};
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i) + offset, item.release());
    }
    return tuple;
  }

  PyRef list_of(const NodeList& items) {
    PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    if (!list) return {};
    for (std::size_t i = 0; i < items.size(); ++i) {
      PyRef item = convert(items[i]);
      if (!item) return {};
      PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
    }
    return list;
  }

  PyRef keywords_of(const KwargsMap& kwargs) {
    PyRef dict = PyRef::steal(PyDict_New());
    if (!dict) return {};
    for (auto it = kwargs.begin(); it != kwargs.end(); ++it) {
      PyRef value = convert(it.value());
      if (!value) return {};
      PyRef key = PyRef::steal(new_text(it.key()));
      // Unlike the tuple and list macros, PyDict_SetItem takes references of its own, so key and
      // value stay owned by their PyRefs and are released here.
      if (!key || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
    }
    return dict;
  }

  // The Op constructor has no tail parameter, so the flag is set as an attribute afterwards. An
  // empty `made` passes through, which keeps the constructor's error.
  static PyRef set_tail(PyRef made, bool tail) {
    if (made && PyObject_SetAttrString(made.get(), "tail", tail ? Py_True : Py_False) < 0) return {};
    return made;
  }

  PyRef text(std::string_view s) { return PyRef::steal(new_text(s)); }

  PyRef convert_node(const IR& n) {
    switch (n.kind()) {
      case IRKind::Int: return PyRef::steal(PyLong_FromLongLong(n.int_value()));
      case IRKind::Float: return PyRef::steal(PyFloat_FromDouble(n.float_value()));
      // Both kinds become a plain str, so the result no longer shows which of the two a node was.
      case IRKind::String:
      case IRKind::Identifier: return text(n.text());
      case IRKind::Bytes:
        return PyRef::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(n.bytes().data()),
                                                      static_cast<Py_ssize_t>(n.bytes().size())));
      // True, False and None are shared objects; borrow() adds the reference that the caller will
      // own.
      case IRKind::Bool: return PyRef::borrow(n.bool_value() ? Py_True : Py_False);
      case IRKind::None: return PyRef::borrow(Py_None);
      // The node keeps its number as text and int() parses it, so the width of a C integer sets no
      // limit.
      case IRKind::BigInt: {
        PyRef int_class = from_module("builtins", "int");
        if (!int_class) return {};
        PyRef digits = text(n.text());
        if (!digits) return {};
        return PyRef::steal(PyObject_CallOneArg(int_class.get(), digits.get()));
      }
      // Built from the text and not through a double, so the digits stay exact: "1.10" keeps its
      // last zero and "0.1" is not rounded.
      case IRKind::Decimal: {
        PyRef decimal_class = from_module("decimal", "Decimal");
        if (!decimal_class) return {};
        PyRef digits = text(n.text());
        if (!digits) return {};
        return PyRef::steal(PyObject_CallOneArg(decimal_class.get(), digits.get()));
      }
      case IRKind::Imaginary: return imaginary(n.text());
      // The values go by position in the order of Op's constructor: ident, args, kwargs,
      // start_byte, end_byte. `O` takes its own references, and the casts are needed because a
      // variadic call does not convert to the width that `K` reads.
      case IRKind::Op: {
        const OpNode& op = n.op();
        PyRef cls = node_class("Op");
        if (!cls) return {};
        PyRef args = tuple_of(op.args);
        if (!args) return {};
        PyRef kwargs = keywords_of(op.kwargs);
        if (!kwargs) return {};
        return set_tail(call(cls, Py_BuildValue("(iOOKK)", static_cast<int>(op.opcode), args.get(), kwargs.get(),
                                                static_cast<unsigned long long>(op.start_byte),
                                                static_cast<unsigned long long>(op.end_byte))),
                        op.tail);
      }
      case IRKind::Ref: {
        PyRef cls = node_class("Ref");
        if (!cls) return {};
        const RefNode& r = n.ref();
        PyRef name = text(r.name);
        if (!name) return {};
        return call(cls, Py_BuildValue("(OLL)", name.get(), static_cast<long long>(r.start),
                                       static_cast<long long>(r.end)));
      }
      case IRKind::List:
      case IRKind::Program: return list_of(n.list());
      case IRKind::Tuple: return tuple_of(n.list());
      case IRKind::Dict: {
        PyRef dict = PyRef::steal(PyDict_New());
        if (!dict) return {};
        for (const DictEntry& entry : n.dict()) {
          PyRef key = convert(entry.key);
          if (!key) return {};
          PyRef value = convert(entry.value);
          // An unhashable key, such as a list, ends the conversion with the TypeError raised here.
          // Of equal keys the last value wins, and that includes 1 and True.
          if (!value || PyDict_SetItem(dict.get(), key.get(), value.get()) < 0) return {};
        }
        return dict;
      }
      case IRKind::Set: {
        // The elements are collected in a list and handed to set(), which drops equal ones and
        // raises TypeError for an unhashable one.
        PyRef items = list_of(n.list());
        if (!items) return {};
        PyRef set_class = PyRef::steal(PyObject_GetAttrString(builtins_.get(), "set"));
        if (!set_class) return {};
        return PyRef::steal(PyObject_CallOneArg(set_class.get(), items.get()));
      }
      case IRKind::Call: {
        const CallNode& c = n.call();
        // The called expression becomes the first argument: f(1, 2) gives args of (f, 1, 2) under
        // the Call opcode. This branch takes the class from velmor._vorn, whereas the Op branch
        // takes it from velmor.nodes.
        PyRef args = tuple_of(c.args, &c.func);
        if (!args) return {};
        PyRef kwargs = keywords_of(c.kwargs);
        if (!kwargs) return {};
        PyRef cls = PyRef::steal(PyObject_GetAttrString(vorn_.get(), "Op"));
        if (!cls) return {};
        return set_tail(call(cls, Py_BuildValue("(iOOKK)", static_cast<int>(IROpCode::Call), args.get(), kwargs.get(),
                                                static_cast<unsigned long long>(c.start_byte),
                                                static_cast<unsigned long long>(c.end_byte))),
                        c.tail);
      }
      case IRKind::PatternLiteral: {
        PyRef cls = node_class("PatternLiteral");
        if (!cls) return {};
        PyRef inner = convert(n.pattern_literal());
        if (!inner) return {};
        return call(cls, PyTuple_Pack(1, inner.get()));
      }
      case IRKind::PatternVar: {
        PyRef cls = node_class("PatternVar");
        if (!cls) return {};
        PyRef name = text(n.text());
        if (!name) return {};
        return call(cls, PyTuple_Pack(1, name.get()));
      }
      case IRKind::PatternWildcard: {
        PyRef cls = node_class("PatternWildcard");
        if (!cls) return {};
        // An empty tuple is required even without arguments, since call() reads null as a failure.
        return call(cls, PyTuple_New(0));
      }
      case IRKind::PatternOr:
      case IRKind::PatternTuple: {
        PyRef cls = node_class(n.is(IRKind::PatternOr) ? "PatternOr" : "PatternTuple");
        if (!cls) return {};
        PyRef items = tuple_of(n.list());
        if (!items) return {};
        // The items are packed as one argument; passed as they are, each would become a separate
        // constructor argument.
        return call(cls, PyTuple_Pack(1, items.get()));
      }
      case IRKind::PatternStruct: {
        PyRef cls = node_class("PatternStruct");
        if (!cls) return {};
        const PatternStructNode& p = n.pattern_struct();
        PyRef name = text(p.name);
        PyRef fields = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(p.fields.size())));
        if (!name || !fields) return {};
        for (std::size_t i = 0; i < p.fields.size(); ++i) {
          PyRef field = text(p.fields[i]);
          if (!field) return {};
          PyList_SET_ITEM(fields.get(), static_cast<Py_ssize_t>(i), field.release());
        }
        // A pattern without a variant passes None, so the constructor is given three arguments in
        // either case.
        PyRef variant = p.variant ? text(*p.variant) : PyRef::borrow(Py_None);
        if (!variant) return {};
        return call(cls, PyTuple_Pack(3, name.get(), fields.get(), variant.get()));
      }
      case IRKind::PatternEnum: {
        PyRef cls = node_class("PatternEnum");
        if (!cls) return {};
        const PatternEnumNode& p = n.pattern_enum();
        PyRef enum_name = text(p.enum_name), variant_name = text(p.variant_name);
        if (!enum_name || !variant_name) return {};
        return call(cls, PyTuple_Pack(2, enum_name.get(), variant_name.get()));
      }
      case IRKind::Slice: {
        PyRef cls = node_class("Op");
        if (!cls) return {};
        const SliceNode& s = n.slice();
        PyRef start = convert(s.start);
        if (!start) return {};
        PyRef stop = convert(s.stop);
        if (!stop) return {};
        PyRef step = convert(s.step);
        if (!step) return {};
        // The format builds the three bounds as one tuple, a new empty dict for kwargs and a span
        // of 0 to 0. A bound that is a None node stays in its place as Python None, so args has
        // three entries for each slice.
        return call(cls, Py_BuildValue("(i(OOO){}ii)", static_cast<int>(IROpCode::Slice), start.get(), stop.get(),
                                       step.get(), 0, 0));
      }
      case IRKind::Broadcast: {
        PyRef cls = node_class("Broadcast");
        if (!cls) return {};
        const BroadcastNode& b = n.broadcast();
        PyRef target = b.target ? convert(*b.target) : PyRef::borrow(Py_None);
        if (!target) return {};
        PyRef operator_ = convert(b.operator_);
        if (!operator_) return {};
        PyRef operand = b.operand ? convert(*b.operand) : PyRef::borrow(Py_None);
        if (!operand) return {};
        // A borrowed pointer is enough, because PyTuple_Pack adds its own reference to each item.
        PyObject* is_if = b.broadcast_type == BroadcastType::If ? Py_True : Py_False;
        return call(cls, PyTuple_Pack(4, target.get(), operator_.get(), operand.get(), is_if));
      }
    }
    // Reached only by a kind without a case above; the node then becomes None without an error.
    return PyRef::borrow(Py_None);
  }

  PyRef imaginary(const std::string& literal) {
    const char* reason = nullptr;
    std::optional<double> value = parse_float_literal(literal, reason);
    if (!value) {
      if (!PyErr_Occurred()) vm::set_error_text(PyExc_ValueError, fmt::format(msg::kInvalidImaginary, reason));
      return {};
    }
    PyRef complex_class = from_module("builtins", "complex");
    if (!complex_class) return {};
    // The literal's value is the imaginary part: the text "2.5" gives complex(0.0, 2.5).
    return call(complex_class, Py_BuildValue("(dd)", 0.0, *value));
  }

  PyRef nodes_;
  PyRef vorn_;
  PyRef builtins_;
  // The number of convert() calls now open, back to its earlier value when each returns.
  int depth_ = 0;
};

}  // namespace ir_to_python_detail

// `reason` is written only on failure. No Python error is left pending then, so the caller chooses
// the exception.
std::optional<double> parse_float_literal(std::string_view text, const char*& reason) {
  if (text.empty() || !ir_to_python_detail::is_float_text(text)) {
    reason = text.empty() ? msg::kEmptyFloat : msg::kInvalidFloatLiteral;
    return std::nullopt;
  }
  // A string_view need not end in a null character, which PyOS_string_to_double relies on. With
  // the two null arguments it must consume the whole text, and a value too large, such as "1e999",
  // becomes infinity instead of an error.
  const std::string copy(text);
  double value = PyOS_string_to_double(copy.c_str(), nullptr, nullptr);
  // -1.0 is also the proper value of "-1", so only a pending error tells the two apart. It is
  // cleared because this function reports failure through `reason`.
  if (value == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    reason = msg::kInvalidFloatLiteral;
    return std::nullopt;
  }
  return value;
}

vm::PyRef ir_to_python_nodes(IR node) {
  ir_to_python_detail::Converter converter;
  if (!converter.start()) return {};
  return converter.convert(node);
}

}  // namespace velmor::ir
