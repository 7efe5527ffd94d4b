// Struct, trait, enum and union declarations. Each becomes one instruction (MakeStruct,
// MakeTrait, MakeEnum, MakeUnion) whose argument is a constant holding the whole declaration as a
// Python tuple; the VM builds and registers the type from it. Field defaults of a struct are the
// only code that runs: they are compiled before MakeStruct, which takes them from the stack.
// Methods are compiled here into code objects of their own and travel inside the tuple.
#include <fmt/format.h>

#include <utility>

#include "runtime/compiler/compile_functions.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/ir/py_face_support.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;
using vm::OpCode;
using vm::PyRef;

namespace compile_types_detail {

tl::unexpected<vm::PyError> decl_pending() { return tl::unexpected(vm::PyError::fetch()); }

// A Python bool, or a native Bool node; anything else is false.
bool decl_node_flag(const NodeRef& node) {
  if (node.is_ir()) return node.ir().is(IRKind::Bool) && node.ir().bool_value();
  return node.py() == Py_True;
}

bool decl_is_none(const NodeRef& node) { return node.is_ir() ? node.ir().is(IRKind::None) : node.py() == Py_None; }

Read<PyRef> decl_text(const std::string& s) {
  PyRef t = PyRef::steal(ir::new_text(s));
  if (!t) return decl_pending();
  return t;
}

// A tuple (or list) of str from the given texts.
Read<PyRef> decl_texts(const std::vector<std::string>& items, bool as_list) {
  PyRef out = PyRef::steal(as_list ? PyList_New(static_cast<Py_ssize_t>(items.size()))
                                   : PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!out) return decl_pending();
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto t = decl_text(items[i]);
    if (!t) return tl::unexpected(std::move(t.error()));
    if (as_list) PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), t->release());
    else PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), t->release());
  }
  return out;
}

// A tuple of the given owned items.
Read<PyRef> decl_tuple_of(std::vector<PyRef> items) {
  PyRef out = PyRef::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  if (!out) return decl_pending();
  for (std::size_t i = 0; i < items.size(); ++i) PyTuple_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), items[i].release());
  return out;
}

// The names of the children that have one.
Read<std::vector<std::string>> decl_child_names(const NodeRef& node) {
  auto children = node_children(node);
  if (!children) return tl::unexpected(std::move(children.error()));
  std::vector<std::string> out;
  for (const NodeRef& child : *children)
    if (auto name = node_name(child)) out.push_back(std::move(*name));
  return out;
}

// The elements of a union field entry; a Python str is a bare field name, not a sequence of
// one-letter names.
Read<std::vector<NodeRef>> decl_field_elements(const NodeRef& node) {
  if (!node.is_ir() && PyUnicode_Check(node.py())) return std::vector<NodeRef>{};
  return node_children(node);
}

Status decl_emit_constant(UnifiedState& s, OpCode op, const PyRef& tuple) {
  vm::emit(s, op, intern_py_constant(s, tuple.get()));
  return {};
}

// One method: its code object from [params, body], compiled at the declaration's depth.
Read<PyRef> decl_compile_method(UnifiedState& s, const std::string& name, const NodeRef& fn) {
  auto params = node_child(fn, 0);
  if (!params) return tl::unexpected(std::move(params.error()));
  auto body = node_child(fn, 1);
  if (!body) return tl::unexpected(std::move(body.error()));
  auto parsed = parse_param_list(*params);
  if (!parsed) return tl::unexpected(std::move(parsed.error()));
  auto code = compile_nested_function(s, function_request(std::move(*parsed), body->clone(), name, s.depth));
  if (!code) return tl::unexpected(std::move(code.error()));
  return wrap_function_code(std::move(*code), encode_ir_payload(*body, *params));
}

}  // namespace compile_types_detail

using namespace compile_types_detail;

Read<PyRef> compile_method_list(UnifiedState& s, const NodeRef& methods) {
  auto entries = node_children(methods);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return decl_pending();
  for (const NodeRef& m : *entries) {
    auto parts = node_children(m);
    if (!parts) return tl::unexpected(std::move(parts.error()));
    auto first = node_child(m, 0);
    if (!first) return tl::unexpected(std::move(first.error()));
    const std::string name = node_name(*first).value_or(std::string());
    const bool is_static = parts->size() >= 3 && decl_node_flag((*parts)[2]);
    auto fn = node_child(m, 1);
    if (!fn) return tl::unexpected(std::move(fn.error()));
    PyRef code;
    if (decl_is_none(*fn)) {
      code = PyRef::borrow(Py_None);
    } else {
      auto compiled = decl_compile_method(s, name, *fn);
      if (!compiled) return tl::unexpected(std::move(compiled.error()));
      code = std::move(*compiled);
    }
    auto name_text = decl_text(name);
    if (!name_text) return tl::unexpected(std::move(name_text.error()));
    std::vector<PyRef> items;
    items.push_back(std::move(*name_text));
    items.push_back(std::move(code));
    items.push_back(PyRef::borrow(is_static ? Py_True : Py_False));
    auto entry = decl_tuple_of(std::move(items));
    if (!entry) return tl::unexpected(std::move(entry.error()));
    if (PyList_Append(list.get(), entry->get()) < 0) return decl_pending();
  }
  return list;
}

Status compile_struct(UnifiedState& s, const std::vector<NodeRef>& operands) {
  const std::size_t n = operands.size();
  if (n < 2)
    return compile_error(PyExc_ValueError, fmt::format(msg::kMissingOperands, ir::ir_opcode_name(IROpCode::OpStruct), 2));
  const std::string name = node_name(operands[0]).value_or("<struct>");

  // Traits, bases and where the methods are.
  std::vector<std::string> traits;
  std::optional<std::vector<std::string>> bases;
  const NodeRef* methods = nullptr;
  if (n == 3) {
    if (auto base = node_name(operands[2])) {
      bases = std::vector<std::string>{*base};
    } else if (auto children = node_children(operands[2]); children && !children->empty()) {
      std::vector<std::string> names;
      bool all_named = true;
      for (const NodeRef& child : *children) {
        auto child_name = node_name(child);
        if (!child_name) {
          all_named = false;
          break;
        }
        names.push_back(std::move(*child_name));
      }
      if (all_named) traits = std::move(names);
      else methods = &operands[2];
    } else {
      methods = &operands[2];  // an empty list, or children that cannot be read (that error is dropped)
    }
  } else if (n >= 4) {
    auto names = decl_child_names(operands[2]);
    if (!names) return tl::unexpected(std::move(names.error()));
    traits = std::move(*names);
    if (!decl_is_none(operands[3])) {
      auto children = node_children(operands[3]);
      if (children && !children->empty()) {
        std::vector<std::string> found;
        for (const NodeRef& child : *children)
          if (auto child_name = node_name(child)) found.push_back(std::move(*child_name));
        if (!found.empty()) bases = std::move(found);
      } else if (auto base = node_name(operands[3])) {
        bases = std::vector<std::string>{*base};
      }
    }
    if (n >= 5) methods = &operands[4];
  }

  // Fields; the defaults are compiled in field order.
  auto fields = node_children(operands[1]);
  if (!fields) return tl::unexpected(std::move(fields.error()));
  PyRef field_list = PyRef::steal(PyList_New(0));
  if (!field_list) return decl_pending();
  std::size_t default_count = 0;
  for (const NodeRef& f : *fields) {
    auto parts = node_children(f);
    if (!parts) return tl::unexpected(std::move(parts.error()));
    const std::size_t c = parts->size();
    if (c < 2) continue;
    const std::string field_name = node_name((*parts)[0]).value_or(std::string());
    // A default marker without a default expression counts as no default, so that MakeStruct
    // finds exactly as many values as fields marked.
    const bool has_default = decl_node_flag((*parts)[1]) && c >= 3;
    if (has_default) {
      if (auto compiled = compile_node(s, (*parts)[2]); !compiled) return compiled;
      ++default_count;
    }
    std::vector<PyRef> items;
    auto name_text = decl_text(field_name);
    if (!name_text) return tl::unexpected(std::move(name_text.error()));
    items.push_back(std::move(*name_text));
    items.push_back(PyRef::borrow(has_default ? Py_True : Py_False));
    if (c >= 4) {
      if (auto annotation = node_string((*parts)[3])) {
        auto annotation_text = decl_text(*annotation);
        if (!annotation_text) return tl::unexpected(std::move(annotation_text.error()));
        items.push_back(std::move(*annotation_text));
      }
    }
    auto entry = decl_tuple_of(std::move(items));
    if (!entry) return tl::unexpected(std::move(entry.error()));
    if (PyList_Append(field_list.get(), entry->get()) < 0) return decl_pending();
  }

  std::optional<PyRef> method_list;
  if (methods) {
    auto compiled = compile_method_list(s, *methods);
    if (!compiled) return tl::unexpected(std::move(compiled.error()));
    method_list = std::move(*compiled);
  }

  std::vector<PyRef> items;
  auto name_text = decl_text(name);
  if (!name_text) return tl::unexpected(std::move(name_text.error()));
  items.push_back(std::move(*name_text));
  items.push_back(std::move(field_list));
  PyRef count = PyRef::steal(PyLong_FromSize_t(default_count));
  if (!count) return decl_pending();
  items.push_back(std::move(count));
  if (!traits.empty() || bases) {
    auto trait_tuple = decl_texts(traits, false);
    if (!trait_tuple) return tl::unexpected(std::move(trait_tuple.error()));
    items.push_back(std::move(*trait_tuple));
    if (bases) {
      auto base_tuple = decl_texts(*bases, false);
      if (!base_tuple) return tl::unexpected(std::move(base_tuple.error()));
      items.push_back(std::move(*base_tuple));
    } else {
      items.push_back(PyRef::borrow(Py_None));
    }
  }
  if (method_list) items.push_back(std::move(*method_list));
  auto definition = decl_tuple_of(std::move(items));
  if (!definition) return tl::unexpected(std::move(definition.error()));
  return decl_emit_constant(s, OpCode::MakeStruct, *definition);
}

Status compile_trait_def(UnifiedState& s, const std::vector<NodeRef>& operands) {
  const std::size_t n = operands.size();
  if (n < 3)
    return compile_error(PyExc_ValueError, fmt::format(msg::kMissingOperands, ir::ir_opcode_name(IROpCode::TraitDef), 3));
  const std::string name = node_name(operands[0]).value_or(std::string());
  auto parents = decl_child_names(operands[1]);
  if (!parents) return tl::unexpected(std::move(parents.error()));
  auto fields = node_children(operands[2]);
  if (!fields) return tl::unexpected(std::move(fields.error()));
  if (!fields->empty()) return compile_error(PyExc_SyntaxError, fmt::format(msg::kTraitFields, name));
  std::vector<PyRef> items;
  auto name_text = decl_text(name);
  if (!name_text) return tl::unexpected(std::move(name_text.error()));
  items.push_back(std::move(*name_text));
  auto parent_list = decl_texts(*parents, true);
  if (!parent_list) return tl::unexpected(std::move(parent_list.error()));
  items.push_back(std::move(*parent_list));
  PyRef no_fields = PyRef::steal(PyTuple_New(0));
  PyRef zero = PyRef::steal(PyLong_FromLong(0));
  if (!no_fields || !zero) return decl_pending();
  items.push_back(std::move(no_fields));
  items.push_back(std::move(zero));
  if (n >= 4) {
    auto methods = compile_method_list(s, operands[3]);
    if (!methods) return tl::unexpected(std::move(methods.error()));
    items.push_back(std::move(*methods));
  }
  auto definition = decl_tuple_of(std::move(items));
  if (!definition) return tl::unexpected(std::move(definition.error()));
  return decl_emit_constant(s, OpCode::MakeTrait, *definition);
}

Status compile_enum(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (operands.size() < 2) return compile_error(PyExc_ValueError, msg::kEnumArity);
  const std::string name = node_name(operands[0]).value_or(std::string());
  auto variants = node_children(operands[1]);
  if (!variants) return tl::unexpected(std::move(variants.error()));
  std::vector<std::string> variant_names;
  for (const NodeRef& v : *variants) variant_names.push_back(node_name(v).value_or(std::string()));
  auto name_text = decl_text(name);
  if (!name_text) return tl::unexpected(std::move(name_text.error()));
  auto variant_tuple = decl_texts(variant_names, false);
  if (!variant_tuple) return tl::unexpected(std::move(variant_tuple.error()));
  std::vector<PyRef> items;
  items.push_back(std::move(*name_text));
  items.push_back(std::move(*variant_tuple));
  auto definition = decl_tuple_of(std::move(items));
  if (!definition) return tl::unexpected(std::move(definition.error()));
  return decl_emit_constant(s, OpCode::MakeEnum, *definition);
}

Status compile_union(UnifiedState& s, const std::vector<NodeRef>& operands) {
  if (operands.size() < 3) return compile_error(PyExc_ValueError, msg::kUnionArity);
  const std::string name = node_name(operands[0]).value_or(std::string());
  auto type_params = node_children(operands[1]);
  if (!type_params) return tl::unexpected(std::move(type_params.error()));
  std::vector<std::string> param_names;
  for (const NodeRef& p : *type_params) param_names.push_back(node_name(p).value_or(std::string()));

  auto variants = node_children(operands[2]);
  if (!variants) return tl::unexpected(std::move(variants.error()));
  std::vector<PyRef> variant_items;
  for (const NodeRef& v : *variants) {
    auto parts = node_children(v);
    if (!parts) return tl::unexpected(std::move(parts.error()));
    if (parts->size() < 2) return compile_error(PyExc_ValueError, msg::kUnionVariant);
    const std::string variant_name = node_name((*parts)[0]).value_or(std::string());
    auto fields = node_children((*parts)[1]);
    if (!fields) return tl::unexpected(std::move(fields.error()));
    std::vector<std::string> field_names, field_types;
    for (const NodeRef& f : *fields) {
      auto elements = decl_field_elements(f);
      if (!elements) return tl::unexpected(std::move(elements.error()));
      if (elements->empty()) {
        field_names.push_back(node_name(f).value_or(std::string()));
        field_types.emplace_back();
        continue;
      }
      field_names.push_back(node_name((*elements)[0]).value_or(std::string()));
      field_types.push_back(elements->size() >= 2 ? node_name((*elements)[1]).value_or(std::string()) : std::string());
    }
    auto variant_text = decl_text(variant_name);
    if (!variant_text) return tl::unexpected(std::move(variant_text.error()));
    auto names_tuple = decl_texts(field_names, false);
    if (!names_tuple) return tl::unexpected(std::move(names_tuple.error()));
    auto types_tuple = decl_texts(field_types, false);
    if (!types_tuple) return tl::unexpected(std::move(types_tuple.error()));
    std::vector<PyRef> items;
    items.push_back(std::move(*variant_text));
    items.push_back(std::move(*names_tuple));
    items.push_back(std::move(*types_tuple));
    auto variant = decl_tuple_of(std::move(items));
    if (!variant) return tl::unexpected(std::move(variant.error()));
    variant_items.push_back(std::move(*variant));
  }

  std::optional<PyRef> methods;
  if (operands.size() >= 4) {
    auto entries = node_children(operands[3]);
    if (!entries) return tl::unexpected(std::move(entries.error()));
    PyRef list = PyRef::steal(PyList_New(0));
    if (!list) return decl_pending();
    for (const NodeRef& entry : *entries) {
      auto first = node_child(entry, 0);
      if (!first) return tl::unexpected(std::move(first.error()));
      const std::string method_name = node_name(*first).value_or(std::string());
      auto fn = node_child(entry, 1);
      if (!fn) return tl::unexpected(std::move(fn.error()));
      auto code = decl_compile_method(s, method_name, *fn);
      if (!code) return tl::unexpected(std::move(code.error()));
      auto method_text = decl_text(method_name);
      if (!method_text) return tl::unexpected(std::move(method_text.error()));
      std::vector<PyRef> pair;
      pair.push_back(std::move(*method_text));
      pair.push_back(std::move(*code));
      auto item = decl_tuple_of(std::move(pair));
      if (!item) return tl::unexpected(std::move(item.error()));
      if (PyList_Append(list.get(), item->get()) < 0) return decl_pending();
    }
    methods = std::move(list);
  }

  std::vector<PyRef> items;
  auto name_text = decl_text(name);
  if (!name_text) return tl::unexpected(std::move(name_text.error()));
  items.push_back(std::move(*name_text));
  auto params_tuple = decl_texts(param_names, false);
  if (!params_tuple) return tl::unexpected(std::move(params_tuple.error()));
  items.push_back(std::move(*params_tuple));
  auto variants_tuple = decl_tuple_of(std::move(variant_items));
  if (!variants_tuple) return tl::unexpected(std::move(variants_tuple.error()));
  items.push_back(std::move(*variants_tuple));
  if (methods) items.push_back(std::move(*methods));
  auto definition = decl_tuple_of(std::move(items));
  if (!definition) return tl::unexpected(std::move(definition.error()));
  return decl_emit_constant(s, OpCode::MakeUnion, *definition);
}

}  // namespace velmor::compiler
