// Struct, trait, enum and union definitions, written once for both compilers (construct_ops.h).
// Each becomes one descriptor, a constant of strs, tuples, lists, bools and ints, and one
// instruction (MakeStruct, MakeTrait, MakeEnum, MakeUnion) that the VM builds and registers
// the type from:
//   struct: (name, fields, default count[, traits, bases or nil][, methods])
//           a field is (name, has_default) or (name, has_default, type text)
//   trait:  (name, parents, (), 0[, methods])
//   enum:   (name, variant names)
//   union:  (name, type parameters, variants[, methods]); a variant is
//           (name, field names, field type texts)
//   methods of structs and traits: [(name, code or nil, static)], of unions: [(name, code)]
// Field defaults are the only code that runs: they are pushed before MakeStruct, which takes
// exactly as many as the descriptor marks fields defaulted. Methods are compiled here, each into
// a code of its own.
//
// The reader builds the descriptor items (Item: text_item, tuple_item, list_item, bool_item,
// int_item, nil_item) and reads the operands; the shapes it accepts and its dialect flags are
// where the two compilers keep apart on purpose:
//   kListsForFieldsAndParents  a struct's fields and a trait's parents are lists, not tuples;
//   kKeepUnnamed               an enum variant or union type parameter that is no name is the
//                              empty name rather than dropped;
//   kEmptyThirdIsMethods       with three operands, an empty third list is an (empty) method
//                              list rather than no traits;
//   kKeepEmptyUnionMethods     a union's fourth operand gives the methods item even when empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "core/vm/compiler_core.h"
#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

template <class C>
using ItemOf = typename Ops<C>::Item;
template <class C>
using NameOf = typename Ops<C>::Name;

// The names of the elements of a list operand; the others are dropped, or with keep_unnamed
// are the empty name.
template <class C>
ResultOf<C, std::vector<NameOf<C>>> definition_names(const NodeOf<C>& node, bool keep_unnamed) {
  std::vector<NameOf<C>> out;
  auto items = Ops<C>::definition_items(node);
  if (!items) return pass(std::move(items.error()));
  if (*items)
    for (const auto& element : **items) {
      if (auto name = Ops<C>::name(node_of(element))) {
        out.push_back(std::move(*name));
      } else if (keep_unnamed) {
        out.emplace_back();
      }
    }
  return out;
}

template <class C>
ResultOf<C, ItemOf<C>> names_item(const std::vector<NameOf<C>>& names, bool as_list = false) {
  std::vector<ItemOf<C>> items;
  items.reserve(names.size());
  for (const auto& name : names) {
    auto text = Ops<C>::text_item(name);
    if (!text) return pass(std::move(text.error()));
    items.push_back(std::move(*text));
  }
  return as_list ? Ops<C>::list_item(std::move(items)) : Ops<C>::tuple_item(std::move(items));
}

// The descriptor as a constant, and the instruction that reads it.
template <class C>
StatusOf<C> emit_definition(C& c, vm::OpCode op, ResultOf<C, ItemOf<C>> descriptor) {
  if (!descriptor) return pass(std::move(descriptor.error()));
  Ops<C>::emit_descriptor(c, op, std::move(*descriptor));
  return {};
}

// (name, code) of one method entry, or none for an entry the reader skips; a bodiless method
// (its function element None) has the nil code when `abstract_allowed`.
template <class C>
ResultOf<C, std::optional<std::pair<NameOf<C>, ItemOf<C>>>> compile_method_entry(C& c, const NodeOf<C>& entry,
                                                                                  bool abstract_allowed,
                                                                                  bool* is_static) {
  using Result = std::optional<std::pair<NameOf<C>, ItemOf<C>>>;
  auto parts = Ops<C>::method_entry(entry);
  if (!parts) return pass(std::move(parts.error()));
  if (!*parts) return Result();
  const auto& p = **parts;
  NameOf<C> name = Ops<C>::name(node_of(p[0])).value_or(NameOf<C>());
  if (is_static) *is_static = p.size() >= 3 && Ops<C>::definition_flag(node_of(p[2]));
  const auto& function = node_of(p[1]);
  if (abstract_allowed && Ops<C>::is_none(function)) return Result(std::pair{std::move(name), Ops<C>::nil_item()});
  auto shape = Ops<C>::method_function(function);
  if (!shape) return pass(std::move(shape.error()));
  if (!*shape) return Result();
  auto code = Ops<C>::compile_method(c, name, node_of((*shape)->first), node_of((*shape)->second));
  if (!code) return pass(std::move(code.error()));
  return Result(std::pair{std::move(name), std::move(*code)});
}

// The list of methods from a sequence of method entries: [(name, code or nil, static)] for a
// struct or trait (`with_static`), [(name, code)] for a union, in order.
template <class C, class Entries>
ResultOf<C, ItemOf<C>> compile_methods(C& c, const Entries& entries, bool with_static) {
  std::vector<ItemOf<C>> methods;
  for (const auto& entry : entries) {
    bool is_static = false;
    auto method = compile_method_entry(c, node_of(entry), with_static, with_static ? &is_static : nullptr);
    if (!method) return pass(std::move(method.error()));
    if (!*method) continue;
    auto name = Ops<C>::text_item((*method)->first);
    if (!name) return pass(std::move(name.error()));
    std::vector<ItemOf<C>> parts;
    parts.push_back(std::move(*name));
    parts.push_back(std::move((*method)->second));
    if (with_static) parts.push_back(Ops<C>::bool_item(is_static));
    auto item = Ops<C>::tuple_item(std::move(parts));
    if (!item) return pass(std::move(item.error()));
    methods.push_back(std::move(*item));
  }
  return Ops<C>::list_item(std::move(methods));
}

// The methods of a struct or trait; an operand with no elements gives the empty list.
template <class C>
ResultOf<C, ItemOf<C>> compile_method_list(C& c, const NodeOf<C>& node) {
  auto entries = Ops<C>::definition_items(node);
  if (!entries) return pass(std::move(entries.error()));
  if (!*entries) return Ops<C>::list_item({});
  return compile_methods(c, **entries, true);
}

// The fields of a struct, with each default pushed now, and how many were.
template <class C>
ResultOf<C, std::pair<ItemOf<C>, int64_t>> compile_struct_fields(C& c, const NodeOf<C>& node) {
  std::vector<ItemOf<C>> fields;
  int64_t defaults = 0;
  auto entries = Ops<C>::definition_items(node);
  if (!entries) return pass(std::move(entries.error()));
  if (*entries)
    for (const auto& entry : **entries) {
      auto parts = Ops<C>::definition_items(node_of(entry));
      if (!parts) return pass(std::move(parts.error()));
      if (!*parts || (*parts)->size() < 2) continue;
      const auto& p = **parts;
      // A field marked defaulted without a default expression has none: counting it would make
      // MakeStruct take a value nobody pushed.
      const bool has_default = Ops<C>::definition_flag(node_of(p[1])) && p.size() >= 3;
      if (has_default) {
        if (auto r = Ops<C>::compile_node(c, node_of(p[2])); !r) return pass(std::move(r.error()));
        ++defaults;
      }
      auto name = Ops<C>::text_item(Ops<C>::name(node_of(p[0])).value_or(NameOf<C>()));
      if (!name) return pass(std::move(name.error()));
      std::vector<ItemOf<C>> field;
      field.push_back(std::move(*name));
      field.push_back(Ops<C>::bool_item(has_default));
      if (p.size() >= 4)
        if (auto type = Ops<C>::field_type_text(node_of(p[3]))) {
          auto text = Ops<C>::text_item(*type);
          if (!text) return pass(std::move(text.error()));
          field.push_back(std::move(*text));
        }
      auto item = Ops<C>::tuple_item(std::move(field));
      if (!item) return pass(std::move(item.error()));
      fields.push_back(std::move(*item));
    }
  auto list = Ops<C>::kListsForFieldsAndParents ? Ops<C>::list_item(std::move(fields))
                                                : Ops<C>::tuple_item(std::move(fields));
  if (!list) return pass(std::move(list.error()));
  return std::pair{std::move(*list), defaults};
}

// OpStruct: name, fields, then traits, bases and methods as the operand count says:
//   3 operands: a name is the single base; a list of names the traits; anything else the
//               methods;
//   4 or more:  traits, bases (a name or a list of names; None for none), methods (fifth).
template <class C>
StatusOf<C> compile_struct(C& c, const NodesOf<C>& operands) {
  const size_t n = operands.size();
  if (auto r = Ops<C>::require_definition_operands(ir::IROpCode::OpStruct, n); !r) return r;
  const NameOf<C> name = Ops<C>::name(node_of(operands[0])).value_or(NameOf<C>("<struct>"));
  std::vector<NameOf<C>> traits;
  std::vector<NameOf<C>> bases;
  const NodeOf<C>* methods_node = nullptr;
  if (n == 3) {
    const auto& third = node_of(operands[2]);
    if (auto base = Ops<C>::name(third)) {
      bases.push_back(std::move(*base));
    } else {
      // Children that cannot be read make the operand the methods (that error is dropped).
      auto items = Ops<C>::definition_items(third);
      bool all_named = items && *items && (!(*items)->empty() || !Ops<C>::kEmptyThirdIsMethods);
      std::vector<NameOf<C>> names;
      if (all_named)
        for (const auto& element : **items) {
          auto item_name = Ops<C>::name(node_of(element));
          if (!item_name) {
            all_named = false;
            break;
          }
          names.push_back(std::move(*item_name));
        }
      if (all_named) {
        traits = std::move(names);
      } else {
        methods_node = &third;
      }
    }
  } else if (n >= 4) {
    auto names = definition_names<C>(node_of(operands[2]), false);
    if (!names) return pass(std::move(names.error()));
    traits = std::move(*names);
    const auto& fourth = node_of(operands[3]);
    if (!Ops<C>::is_none(fourth)) {
      auto items = Ops<C>::definition_items(fourth);
      if (items && *items && !(*items)->empty()) {
        for (const auto& element : **items)
          if (auto base = Ops<C>::name(node_of(element))) bases.push_back(std::move(*base));
      } else if (auto base = Ops<C>::name(fourth)) {
        bases.push_back(std::move(*base));
      }
    }
    if (n >= 5) methods_node = &node_of(operands[4]);
  }

  auto fields = compile_struct_fields(c, node_of(operands[1]));
  if (!fields) return pass(std::move(fields.error()));
  std::optional<ItemOf<C>> methods;
  if (methods_node) {
    auto list = compile_method_list(c, *methods_node);
    if (!list) return pass(std::move(list.error()));
    methods = std::move(*list);
  }

  std::vector<ItemOf<C>> descriptor;
  auto name_item = Ops<C>::text_item(name);
  if (!name_item) return pass(std::move(name_item.error()));
  descriptor.push_back(std::move(*name_item));
  descriptor.push_back(std::move(fields->first));
  auto count = Ops<C>::int_item(fields->second);
  if (!count) return pass(std::move(count.error()));
  descriptor.push_back(std::move(*count));
  if (!traits.empty() || !bases.empty()) {
    auto trait_item = names_item<C>(traits);
    if (!trait_item) return pass(std::move(trait_item.error()));
    descriptor.push_back(std::move(*trait_item));
    if (bases.empty()) {
      descriptor.push_back(Ops<C>::nil_item());
    } else {
      auto base_item = names_item<C>(bases);
      if (!base_item) return pass(std::move(base_item.error()));
      descriptor.push_back(std::move(*base_item));
    }
  }
  if (methods) descriptor.push_back(std::move(*methods));
  return emit_definition(c, vm::OpCode::MakeStruct, Ops<C>::tuple_item(std::move(descriptor)));
}

// TraitDef: name, parents, fields (a trait has none), methods (optional).
template <class C>
StatusOf<C> compile_trait(C& c, const NodesOf<C>& operands) {
  const size_t n = operands.size();
  if (auto r = Ops<C>::require_definition_operands(ir::IROpCode::TraitDef, n); !r) return r;
  const NameOf<C> name = Ops<C>::name(node_of(operands[0])).value_or(NameOf<C>());
  auto parents = definition_names<C>(node_of(operands[1]), false);
  if (!parents) return pass(std::move(parents.error()));
  auto fields = Ops<C>::definition_items(node_of(operands[2]));
  if (!fields) return pass(std::move(fields.error()));
  if (*fields && !(*fields)->empty()) return fail<C>(CompileErrorKind::SyntaxError, msg::kTraitFieldsNotAllowed, name);

  std::vector<ItemOf<C>> descriptor;
  auto name_item = Ops<C>::text_item(name);
  if (!name_item) return pass(std::move(name_item.error()));
  descriptor.push_back(std::move(*name_item));
  auto parent_item = names_item<C>(*parents, Ops<C>::kListsForFieldsAndParents);
  if (!parent_item) return pass(std::move(parent_item.error()));
  descriptor.push_back(std::move(*parent_item));
  auto no_fields = Ops<C>::tuple_item({});
  if (!no_fields) return pass(std::move(no_fields.error()));
  descriptor.push_back(std::move(*no_fields));
  auto zero = Ops<C>::int_item(0);
  if (!zero) return pass(std::move(zero.error()));
  descriptor.push_back(std::move(*zero));
  if (n >= 4) {
    auto methods = compile_method_list(c, node_of(operands[3]));
    if (!methods) return pass(std::move(methods.error()));
    descriptor.push_back(std::move(*methods));
  }
  return emit_definition(c, vm::OpCode::MakeTrait, Ops<C>::tuple_item(std::move(descriptor)));
}

// EnumDef: name, variants.
template <class C>
StatusOf<C> compile_enum(C& c, const NodesOf<C>& operands) {
  if (auto r = Ops<C>::require_definition_operands(ir::IROpCode::EnumDef, operands.size()); !r) return r;
  auto name = Ops<C>::text_item(Ops<C>::name(node_of(operands[0])).value_or(NameOf<C>()));
  if (!name) return pass(std::move(name.error()));
  auto variants = definition_names<C>(node_of(operands[1]), Ops<C>::kKeepUnnamed);
  if (!variants) return pass(std::move(variants.error()));
  auto variant_item = names_item<C>(*variants);
  if (!variant_item) return pass(std::move(variant_item.error()));
  std::vector<ItemOf<C>> descriptor;
  descriptor.push_back(std::move(*name));
  descriptor.push_back(std::move(*variant_item));
  return emit_definition(c, vm::OpCode::MakeEnum, Ops<C>::tuple_item(std::move(descriptor)));
}

// One union variant [name, fields]: (name, field names, field type texts).
template <class C>
ResultOf<C, ItemOf<C>> union_variant(const NodesOf<C>& parts) {
  std::vector<ItemOf<C>> names;
  std::vector<ItemOf<C>> types;
  auto fields = Ops<C>::definition_items(node_of(parts[1]));
  if (!fields) return pass(std::move(fields.error()));
  if (*fields)
    for (const auto& element : **fields) {
      auto field = Ops<C>::union_field(node_of(element));
      if (!field) return pass(std::move(field.error()));
      if (!*field) continue;
      auto field_name = Ops<C>::text_item((*field)->first);
      if (!field_name) return pass(std::move(field_name.error()));
      auto field_type = Ops<C>::text_item((*field)->second);
      if (!field_type) return pass(std::move(field_type.error()));
      names.push_back(std::move(*field_name));
      types.push_back(std::move(*field_type));
    }
  std::vector<ItemOf<C>> variant;
  auto name = Ops<C>::text_item(Ops<C>::name(node_of(parts[0])).value_or(NameOf<C>()));
  if (!name) return pass(std::move(name.error()));
  variant.push_back(std::move(*name));
  for (auto* column : {&names, &types}) {
    auto item = Ops<C>::tuple_item(std::move(*column));
    if (!item) return pass(std::move(item.error()));
    variant.push_back(std::move(*item));
  }
  return Ops<C>::tuple_item(std::move(variant));
}

// UnionDef: name, type parameters, variants, methods (optional).
template <class C>
StatusOf<C> compile_union(C& c, const NodesOf<C>& operands) {
  const size_t n = operands.size();
  if (auto r = Ops<C>::require_definition_operands(ir::IROpCode::UnionDef, n); !r) return r;
  std::vector<ItemOf<C>> descriptor;
  auto name = Ops<C>::text_item(Ops<C>::name(node_of(operands[0])).value_or(NameOf<C>()));
  if (!name) return pass(std::move(name.error()));
  descriptor.push_back(std::move(*name));

  std::vector<NameOf<C>> params;
  if (n >= 2) {
    auto read = definition_names<C>(node_of(operands[1]), Ops<C>::kKeepUnnamed);
    if (!read) return pass(std::move(read.error()));
    params = std::move(*read);
  }
  auto params_item = names_item<C>(params);
  if (!params_item) return pass(std::move(params_item.error()));
  descriptor.push_back(std::move(*params_item));

  std::vector<ItemOf<C>> variants;
  if (n >= 3) {
    auto entries = Ops<C>::definition_items(node_of(operands[2]));
    if (!entries) return pass(std::move(entries.error()));
    if (*entries)
      for (const auto& entry : **entries) {
        auto parts = Ops<C>::variant_entry(node_of(entry));
        if (!parts) return pass(std::move(parts.error()));
        if (!*parts) continue;
        auto variant = union_variant<C>(**parts);
        if (!variant) return pass(std::move(variant.error()));
        variants.push_back(std::move(*variant));
      }
  }
  auto variants_item = Ops<C>::tuple_item(std::move(variants));
  if (!variants_item) return pass(std::move(variants_item.error()));
  descriptor.push_back(std::move(*variants_item));

  if (n >= 4) {
    auto entries = Ops<C>::definition_items(node_of(operands[3]));
    if (!entries) return pass(std::move(entries.error()));
    if (*entries && (!(*entries)->empty() || Ops<C>::kKeepEmptyUnionMethods)) {
      auto methods = compile_methods(c, **entries, false);
      if (!methods) return pass(std::move(methods.error()));
      descriptor.push_back(std::move(*methods));
    }
  }
  return emit_definition(c, vm::OpCode::MakeUnion, Ops<C>::tuple_item(std::move(descriptor)));
}

}  // namespace velmor::engine::constructs
