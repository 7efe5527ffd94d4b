// User type definitions. Descriptors (str, tuple, list, bool and int words):
//   struct: (name, fields, default count[, traits, bases or nil][, methods])
//           a field is (name, has_default) or (name, has_default, type text)
//   trait:  (name, parents, (), 0[, methods])
//   enum:   (name, variant names)
//   union:  (name, type parameters, variants[, methods]); a variant is
//           (name, field names, field type texts)
//   methods of structs and traits: [(name, function reference or nil, static)], of unions:
//   [(name, function reference)]
// The number of default values pushed before MakeStruct always equals the number of fields
// the descriptor marks as defaulted; MakeStruct takes exactly that many.
#include "engine/compiler/structs.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/functions.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/pure_builders.h"

namespace velmor::engine {

namespace type_detail {

using ir::IRKind;
using vm::OpCode;

PureRef str(std::string_view text) { return PureRef::adopt(make_str(text)); }
PureRef tuple(std::vector<PureRef> items) { return PureRef::adopt(make_tuple(std::move(items))); }

// The texts of the name-node elements of a list or tuple, others skipped; empty for any other
// node.
std::vector<std::string_view> names_of(const ir::IR& node) {
  std::vector<std::string_view> out;
  if (const ir::NodeList* items = shapes::list_or_tuple(node))
    for (const ir::IR& item : *items)
      if (auto name = shapes::name_text(item)) out.push_back(*name);
  return out;
}

PureRef names_tuple(const std::vector<std::string_view>& names) {
  std::vector<PureRef> items;
  items.reserve(names.size());
  for (std::string_view name : names) items.push_back(str(name));
  return tuple(std::move(items));
}

bool all_names(const ir::NodeList& items) {
  for (const ir::IR& item : items)
    if (!shapes::is_name_node(item)) return false;
  return true;
}

void emit_descriptor(PureCompiler& c, OpCode op, PureRef descriptor) {
  vm::emit(c.state, op, vm::intern_constant(c.state, PureConstant::adopt(descriptor.release())));
}

// The [parameter list, body] of a method's function element: an Op's operands, or a list or
// tuple, with at least two children.
const ir::NodeList* method_function(const ir::IR& node) {
  const ir::NodeList* children = node.is(IRKind::Op) ? &node.op().args : shapes::list_or_tuple(node);
  return children && children->size() >= 2 ? children : nullptr;
}

CompileResult<PureRef> compile_method(PureCompiler& c, std::string_view name, const ir::NodeList& function) {
  auto ref = compile_function_code(c, function[0], function[1], std::string(name), false);
  if (!ref) return tl::unexpected(std::move(ref.error()));
  return PureRef::adopt(*ref);
}

// A method entry: a list or tuple of at least two elements; shorter ones are malformed IR.
CompileResult<const ir::NodeList*> method_entry(const ir::IR& node) {
  const ir::NodeList* parts = shapes::list_or_tuple(node);
  if (!parts) return nullptr;
  if (auto r = shapes::require_operands("method entry", 2, parts->size()); !r) return tl::unexpected(std::move(r.error()));
  return parts;
}

CompileResult<PureRef> compile_union_methods(PureCompiler& c, const ir::NodeList& entries) {
  std::vector<PureRef> methods;
  for (const ir::IR& node : entries) {
    auto parts = method_entry(node);
    if (!parts) return tl::unexpected(std::move(parts.error()));
    if (!*parts) continue;
    const ir::NodeList* function = method_function((**parts)[1]);
    if (!function) continue;
    const std::string_view name = shapes::name_or_empty((**parts)[0]);
    auto ref = compile_method(c, name, *function);
    if (!ref) return tl::unexpected(std::move(ref.error()));
    std::vector<PureRef> pair;
    pair.push_back(str(name));
    pair.push_back(std::move(*ref));
    methods.push_back(tuple(std::move(pair)));
  }
  return PureRef::adopt(make_list(std::move(methods)));
}

// (variant name, field names, field types) for each [name, fields] entry.
PureRef union_variants(const ir::IR& node) {
  std::vector<PureRef> variants;
  if (const ir::NodeList* entries = shapes::list_or_tuple(node)) {
    for (const ir::IR& entry : *entries) {
      const ir::NodeList* parts = shapes::list_or_tuple(entry);
      if (!parts || parts->size() < 2) continue;
      std::vector<PureRef> names;
      std::vector<PureRef> types;
      if (const ir::NodeList* fields = shapes::list_or_tuple((*parts)[1])) {
        for (const ir::IR& field : *fields) {
          if (auto name = shapes::name_text(field)) {
            names.push_back(str(*name));
            types.push_back(str(""));
            continue;
          }
          const ir::NodeList* typed = shapes::list_or_tuple(field);
          if (!typed || typed->empty() || !shapes::is_name_node((*typed)[0])) continue;
          names.push_back(str(shapes::name_or_empty((*typed)[0])));
          const bool has_type = typed->size() >= 2 && (*typed)[1].is(IRKind::String);
          types.push_back(str(has_type ? std::string_view((*typed)[1].text()) : std::string_view{}));
        }
      }
      std::vector<PureRef> variant;
      variant.push_back(str(shapes::name_or_empty((*parts)[0])));
      variant.push_back(tuple(std::move(names)));
      variant.push_back(tuple(std::move(types)));
      variants.push_back(tuple(std::move(variant)));
    }
  }
  return tuple(std::move(variants));
}

}  // namespace type_detail

CompileResult<PureRef> compile_method_list(PureCompiler& c, const ir::IR& node) {
  using namespace type_detail;
  std::vector<PureRef> methods;
  if (const ir::NodeList* entries = shapes::list_or_tuple(node)) {
    for (const ir::IR& entry : *entries) {
      auto parts = method_entry(entry);
      if (!parts) return tl::unexpected(std::move(parts.error()));
      if (!*parts) continue;
      const ir::NodeList& p = **parts;
      const std::string_view name = shapes::name_or_empty(p[0]);
      const bool is_static = p.size() >= 3 && p[2].is(IRKind::Bool) && p[2].bool_value();
      PureRef function;
      if (p[1].is(IRKind::None)) {
        function = PureRef::adopt(kPureNil);  // declared without a body
      } else if (const ir::NodeList* children = method_function(p[1])) {
        auto ref = compile_method(c, name, *children);
        if (!ref) return tl::unexpected(std::move(ref.error()));
        function = std::move(*ref);
      } else {
        continue;
      }
      std::vector<PureRef> triple;
      triple.push_back(str(name));
      triple.push_back(std::move(function));
      triple.push_back(PureRef::adopt(pure_bool(is_static)));
      methods.push_back(tuple(std::move(triple)));
    }
  }
  return PureRef::adopt(make_list(std::move(methods)));
}

CompileStatus pure_compile_struct(PureCompiler& c, const ir::NodeList& operands) {
  using namespace type_detail;
  if (auto r = shapes::require_operands("OpStruct", 2, operands.size()); !r) return r;
  const std::string_view name = shapes::name_text(operands[0]).value_or("<struct>");

  std::vector<std::string_view> traits;
  std::vector<std::string_view> bases;
  const ir::IR* methods_node = nullptr;
  const size_t n = operands.size();
  if (n >= 4) {
    traits = names_of(operands[2]);
    if (auto base = shapes::name_text(operands[3])) {
      bases.push_back(*base);
    } else {
      bases = names_of(operands[3]);
    }
    if (n >= 5) methods_node = &operands[4];
  } else if (n == 3) {
    const ir::IR& third = operands[2];
    const ir::NodeList* items = shapes::list_or_tuple(third);
    if (auto base = shapes::name_text(third)) {
      bases.push_back(*base);
    } else if (items && all_names(*items)) {
      traits = names_of(third);
    } else {
      methods_node = &third;
    }
  }

  // Fields; each default is pushed now and taken by MakeStruct.
  std::vector<PureRef> fields;
  int64_t defaults = 0;
  if (const ir::NodeList* entries = shapes::list_or_tuple(operands[1])) {
    for (const ir::IR& entry : *entries) {
      const ir::NodeList* parts = shapes::list_or_tuple(entry);
      if (!parts || parts->size() < 2) continue;
      bool has_default = (*parts)[1].is(ir::IRKind::Bool) && (*parts)[1].bool_value();
      // A field marked defaulted without a default expression has none: counting it would make
      // MakeStruct take a value nobody pushed.
      if (has_default && parts->size() < 3) has_default = false;
      if (has_default) {
        if (auto r = pure_compile_node(c, (*parts)[2]); !r) return r;
        ++defaults;
      }
      std::vector<PureRef> field;
      field.push_back(str(shapes::name_or_empty((*parts)[0])));
      field.push_back(PureRef::adopt(pure_bool(has_default)));
      if (parts->size() >= 4 && (*parts)[3].is(ir::IRKind::String)) field.push_back(str((*parts)[3].text()));
      fields.push_back(tuple(std::move(field)));
    }
  }

  std::optional<PureRef> methods;
  if (methods_node) {
    auto list = compile_method_list(c, *methods_node);
    if (!list) return tl::unexpected(std::move(list.error()));
    methods = std::move(*list);
  }

  std::vector<PureRef> descriptor;
  descriptor.push_back(str(name));
  descriptor.push_back(tuple(std::move(fields)));
  descriptor.push_back(PureRef::adopt(pure_small_int(defaults)));
  if (!traits.empty() || !bases.empty()) {
    descriptor.push_back(names_tuple(traits));
    descriptor.push_back(bases.empty() ? PureRef::adopt(kPureNil) : names_tuple(bases));
  }
  if (methods) descriptor.push_back(std::move(*methods));
  emit_descriptor(c, vm::OpCode::MakeStruct, tuple(std::move(descriptor)));
  return {};
}

CompileStatus pure_compile_trait(PureCompiler& c, const ir::NodeList& operands) {
  using namespace type_detail;
  if (auto r = shapes::require_operands("TraitDef", 3, operands.size()); !r) return r;
  const std::string_view name = shapes::name_or_empty(operands[0]);
  if (const ir::NodeList* fields = shapes::list_or_tuple(operands[2]); fields && !fields->empty())
    return compile_error(CompileErrorKind::SyntaxError, msg::kTraitFieldsNotAllowed, name);
  std::vector<PureRef> descriptor;
  descriptor.push_back(str(name));
  descriptor.push_back(names_tuple(names_of(operands[1])));
  descriptor.push_back(tuple({}));
  descriptor.push_back(PureRef::adopt(pure_small_int(0)));
  if (operands.size() >= 4) {
    auto methods = compile_method_list(c, operands[3]);
    if (!methods) return tl::unexpected(std::move(methods.error()));
    descriptor.push_back(std::move(*methods));
  }
  emit_descriptor(c, vm::OpCode::MakeTrait, tuple(std::move(descriptor)));
  return {};
}

CompileStatus pure_compile_enum(PureCompiler& c, const ir::NodeList& operands) {
  using namespace type_detail;
  if (auto r = shapes::require_operands("EnumDef", 2, operands.size()); !r) return r;
  std::vector<PureRef> descriptor;
  descriptor.push_back(str(shapes::name_or_empty(operands[0])));
  descriptor.push_back(names_tuple(names_of(operands[1])));
  emit_descriptor(c, vm::OpCode::MakeEnum, tuple(std::move(descriptor)));
  return {};
}

CompileStatus pure_compile_union(PureCompiler& c, const ir::NodeList& operands) {
  using namespace type_detail;
  if (auto r = shapes::require_operands("UnionDef", 1, operands.size()); !r) return r;
  std::vector<PureRef> descriptor;
  descriptor.push_back(str(shapes::name_or_empty(operands[0])));
  descriptor.push_back(names_tuple(operands.size() >= 2 ? names_of(operands[1]) : std::vector<std::string_view>{}));
  descriptor.push_back(operands.size() >= 3 ? union_variants(operands[2]) : tuple({}));
  if (operands.size() >= 4) {
    if (const ir::NodeList* entries = shapes::list_or_tuple(operands[3]); entries && !entries->empty()) {
      auto methods = compile_union_methods(c, *entries);
      if (!methods) return tl::unexpected(std::move(methods.error()));
      descriptor.push_back(std::move(*methods));
    }
  }
  emit_descriptor(c, vm::OpCode::MakeUnion, tuple(std::move(descriptor)));
  return {};
}

}  // namespace velmor::engine
