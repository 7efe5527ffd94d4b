// What the unified compiler's match and destructuring have of their own: Python pattern objects
// (their captures and their compiled form), the case list of a Python match, and the names of
// Python target objects. The constructs themselves, and IR patterns, are the shared ones
// (engine/compiler/construct_match.h, construct_patterns.h, construct_assignment.h).
#include <fmt/format.h>

#include "engine/compiler/construct_match.h"
#include "runtime/code/pattern_classes.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/pattern_literals.h"
#include "runtime/compiler/unified_construct_ops.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/value/py_convert.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;
using vm::OpCode;
using vm::PatternClass;
using vm::PyRef;
using PatternResult = Read<std::optional<UnifiedPattern>>;

namespace match_detail {

// Walks Python pattern objects twice over: declare_py_captures declares the names a pattern binds,
// and compile_py_pattern builds the UnifiedPattern that stores into local slots. Both recurse
// through Or and Tuple patterns and check the nesting limit on entry, so a pattern nested too
// deeply ends in a RecursionError. A compiled result has three outcomes: an error, a pattern, or
// an empty optional for a pattern with no compiled form, which passes up through the enclosing
// patterns. target_name_of serves targets instead of patterns and shares the string reading.
std::string py_type_label(PyObject* o) {
  std::string name = type_name(o);
  return name.empty() ? "?" : name;
}

// The type is checked first so that a wrong object is reported by its type name; a str that cannot
// be read as UTF-8 text returns the pending Python error instead.
Read<std::string> py_str(PyObject* o) {
  if (!PyUnicode_Check(o))
    return compile_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", py_type_label(o)));
  auto text = ir::utf8_text(o);
  if (!text) return tl::unexpected(vm::PyError::fetch());
  return *text;
}

// Copies the items out with a reference each, so callers can go on using them after the temporary
// sequence is gone. Any iterable is accepted; anything else returns Python's TypeError.
Read<std::vector<PyRef>> py_items(PyObject* o) {
  PyRef fast = PyRef::steal(PySequence_Fast(o, "expected a sequence"));
  if (!fast) return tl::unexpected(vm::PyError::fetch());
  std::vector<PyRef> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
    out.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(fast.get(), i)));
  return out;
}

Status declare_py_captures(UnifiedState& s, PyObject* object) {
  if (auto deep = check_nesting(s); !deep) return deep;
  UnifiedNesting level(s);
  auto tag = vm::pattern_tag_of(object);
  // An object that is no known pattern declares nothing and is no error here.
  if (!tag) return {};
  auto contents = vm::pattern_contents(object);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  switch (*tag) {
    case PatternClass::Var: engine::constructs::declare_case_capture(s, contents->name); return {};
    case PatternClass::Struct: {
      // None stands for a struct pattern without a field list. It has to be caught here, because
      // py_items would fail on None with a TypeError.
      if (contents->object.get() == Py_None) return {};
      auto fields = py_items(contents->object.get());
      if (!fields) return tl::unexpected(std::move(fields.error()));
      for (const PyRef& field : *fields) {
        auto name = py_str(field.get());
        if (!name) return tl::unexpected(std::move(name.error()));
        engine::constructs::declare_case_capture(s, *name);
      }
      return {};
    }
    // For an Or, the names of all alternatives are declared, whichever of them matches later.
    case PatternClass::Or:
    case PatternClass::Tuple: {
      auto items = py_items(contents->object.get());
      if (!items) return tl::unexpected(std::move(items.error()));
      for (const PyRef& item : *items) {
        // A star pair is a plain tuple such as ("*", "rest"), not a pattern object, so its name is
        // read here and not by the recursive call. A second item that is no str, or is empty,
        // declares nothing.
        if (is_star_pair_node(NodeRef::of(item.clone()))) {
          PyObject* name = PyTuple_GET_ITEM(item.get(), 1);
          if (!PyUnicode_Check(name)) continue;
          auto text = py_str(name);
          if (!text) return tl::unexpected(std::move(text.error()));
          if (!text->empty()) engine::constructs::declare_case_capture(s, *text);
          continue;
        }
        if (auto declared = declare_py_captures(s, item.get()); !declared) return declared;
      }
      return {};
    }
    default: return {};
  }
}

}  // namespace match_detail

Read<std::string> target_name_of(PyObject* object) {
  using namespace match_detail;
  if (PyUnicode_Check(object)) return py_str(object);
  const std::string type = type_name(object);
  // The class is recognised by its type name alone. A Ref whose ident is "x" yields "x"; the
  // attribute must itself hold a str, or py_str returns a TypeError.
  const char* attribute = type == "Lvalue" ? "value" : type == "Ref" ? "ident" : type == "Identifier" ? "name" : nullptr;
  if (!attribute) return compile_error(PyExc_TypeError, fmt::format(msg::kCannotExtractName, py_type_label(object)));
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, attribute));
  if (!value) return tl::unexpected(vm::PyError::fetch());
  return py_str(value.get());
}

// Expects Python cases: each item is read through py(), and its pattern is element 0. The other
// elements of a case are not looked at.
Status declare_py_case_captures(UnifiedState& s, const NodeRef& cases) {
  auto items = node_children(cases);
  if (!items) return tl::unexpected(std::move(items.error()));
  for (const NodeRef& item : *items) {
    // Returns a new reference, hence the steal; a case with no elements comes back as an error
    // from this call.
    PyRef pattern = PyRef::steal(PySequence_GetItem(item.py(), 0));
    if (!pattern) return tl::unexpected(vm::PyError::fetch());
    if (auto declared = match_detail::declare_py_captures(s, pattern.get()); !declared) return declared;
  }
  return {};
}

// Declares locals as it goes and does not take them back: when a later item turns out to have no
// compiled form, the slots declared for earlier items stay in the state.
PatternResult compile_py_pattern(UnifiedState& s, PyObject* object) {
  using namespace match_detail;
  using Result = std::optional<UnifiedPattern>;
  if (auto deep = check_nesting(s); !deep) return tl::unexpected(std::move(deep.error()));
  UnifiedNesting level(s);
  auto tag = vm::pattern_tag_of(object);
  // Unknown objects and Enum patterns give the empty result, not an error, and do so before their
  // contents are read.
  if (!tag || *tag == PatternClass::Enum) return Result();
  auto contents = vm::pattern_contents(object);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  switch (*tag) {
    case PatternClass::Wildcard: return Result(UnifiedPattern::wildcard());
    case PatternClass::Literal: {
      PyObject* value = contents->object.get();
      if (py_op_ident(value)) return Result();  // an expression, not a constant
      auto converted = vm::from_pyobject(value);
      // A value that cannot be converted also means no compiled form; the conversion's own error
      // is dropped.
      if (!converted) return Result();
      return Result(UnifiedPattern::literal_of(OwnedValue::adopt(*converted)));
    }
    case PatternClass::Var:
      // The name "_" matches like a wildcard and takes no slot.
      if (contents->name == "_") return Result(UnifiedPattern::wildcard());
      return Result(UnifiedPattern::capture(vm::declare_local(s, contents->name)));
    case PatternClass::Or:
    case PatternClass::Tuple: {
      auto items = py_items(contents->object.get());
      if (!items) return tl::unexpected(std::move(items.error()));
      std::vector<UnifiedPattern> out;
      for (const PyRef& item : *items) {
        // Star pairs are recognised only directly inside a Tuple pattern; under Or the item goes
        // to the recursive call like any other.
        if (*tag == PatternClass::Tuple && is_star_pair_node(NodeRef::of(item.clone()))) {
          PyObject* name = PyTuple_GET_ITEM(item.get(), 1);
          // Stays empty when the second item is no str, and case_star_slot is then asked with the
          // empty text.
          std::string text;
          if (PyUnicode_Check(name)) {
            auto read = py_str(name);
            if (!read) return tl::unexpected(std::move(read.error()));
            text = std::move(*read);
          }
          out.push_back(UnifiedPattern::star(engine::constructs::case_star_slot(s, text)));
          continue;
        }
        auto inner = compile_py_pattern(s, item.get());
        if (!inner) return inner;
        // One item without a compiled form empties the whole pattern, so a partly compiled Or or
        // Tuple is never returned.
        if (!*inner) return Result();
        out.push_back(std::move(**inner));
      }
      return Result(*tag == PatternClass::Or ? UnifiedPattern::or_of(std::move(out))
                                             : UnifiedPattern::tuple_of(std::move(out)));
    }
    case PatternClass::Struct: {
      std::vector<std::pair<std::string, std::uint64_t>> fields;
      if (contents->object.get() != Py_None) {
        auto items = py_items(contents->object.get());
        if (!items) return tl::unexpected(std::move(items.error()));
        for (const PyRef& item : *items) {
          auto name = py_str(item.get());
          if (!name) return tl::unexpected(std::move(name.error()));
          // Each field is paired with the slot of a local of the same name: fields ("x", "y") give
          // x with the slot of x and y with the slot of y.
          fields.emplace_back(*name, vm::declare_local(s, *name));
        }
      }
      return Result(UnifiedPattern::struct_of(contents->name, std::move(fields), contents->variant));
    }
    default: return Result();
  }
}

Status compile_match(UnifiedState& s, const std::vector<NodeRef>& operands) {
  return engine::constructs::compile_match(s, operands);
}

}  // namespace velmor::compiler
