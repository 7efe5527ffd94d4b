/*
 * Carries out enum and union declarations: each instruction reads a constant tuple from the
 * frame's code, creates the type, binds it as a global and pushes nil. An enum is short: the
 * registry assigns an id and one type object stands for it. A union is read completely first,
 * variants and methods, and then handled in two passes over the variants. The first pass registers
 * a struct type for each variant with fields; the second builds the variant objects and pairs them
 * with the ids from the first, so both must visit the variants in the same order.
 */
#include "runtime/user_types/enum_declaration.h"

#include <fmt/format.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "runtime/enums/enum_messages.h"
#include "runtime/enums/enum_registry.h"
#include "runtime/enums/enum_type_object.h"
#include "runtime/enums/enum_variant_object.h"
#include "runtime/enums/union_type_object.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/user_types/declaration_messages.h"
#include "runtime/user_types/declaration_support.h"
#include "runtime/value/variant_method_registry.h"
#include "runtime/vm/instructions/instruction_messages.h"

namespace velmor::vm {
namespace {

// These names fill the instruction slot of the errors from declaration_constant.
constexpr std::string_view kMakeEnum = "MakeEnum";
constexpr std::string_view kMakeUnion = "MakeUnion";

// A weak reference to the context, or nothing (a failure is dropped).
PyRef make_context_weakref(PyObject* context) {
  if (!context) return PyRef();
  PyRef module = PyRef::steal(PyImport_ImportModule(msg::kWeakrefModule.data()));
  PyRef ref = module ? PyRef::steal(PyObject_GetAttrString(module.get(), "ref")) : PyRef();
  PyRef weak = ref ? PyRef::steal(PyObject_CallOneArg(ref.get(), context)) : PyRef();
  // Any of the three steps may fail, for example when the context's type does not support weak
  // references. One clear covers them all, so no stale error surfaces at a later, unrelated check.
  if (!weak) PyErr_Clear();
  return weak;
}

// One variant as read from the constant; fields and annotations run in parallel, index by index.
struct VariantDecl {
  std::string name;
  std::vector<std::string> fields;
  std::vector<std::string> annotations;  // one per field; empty text: none
};

DeclResult<std::vector<std::string>> string_tuple(PyObject* object) {
  // strings_of accepts any iterable, and a str is one: without this check the text "ab" would pass
  // as the two names "a" and "b".
  if (auto t = decl_expect_tuple(object); !t) return tl::unexpected(std::move(t.error()));
  return strings_of(object);
}

// Reads (name, fields[, annotations]). Name and fields are strict and fail the declaration, while
// a malformed annotations item just leaves fields without an annotation.
DeclResult<VariantDecl> read_variant(PyObject* entry) {
  if (!PyTuple_Check(entry))
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kUnionBadVariant, not_an_instance_text(entry, msg::kTupleTypeName))));
  // This check keeps the unchecked reads of items 0 and 1 within the tuple; both are borrowed
  // references that live as long as the entry.
  if (PyTuple_GET_SIZE(entry) < 2) return tl::unexpected(VMError::runtime_error(std::string(msg::kUnionVariantTooSmall)));
  VariantDecl v;
  DeclResult<std::string> name = string_of(PyTuple_GET_ITEM(entry, 0));
  if (!name) return tl::unexpected(std::move(name.error()));
  v.name = std::move(*name);
  PyObject* fields = PyTuple_GET_ITEM(entry, 1);
  if (!PyTuple_Check(fields))
    return tl::unexpected(VMError::runtime_error(
        fmt::format(msg::kUnionBadFields, not_an_instance_text(fields, msg::kTupleTypeName))));
  DeclResult<std::vector<std::string>> names = strings_of(fields);
  if (!names) return tl::unexpected(std::move(names.error()));
  v.fields = std::move(*names);
  // Sized up front, so whatever the loop below does not fill stays empty and the list still
  // matches the fields.
  v.annotations.assign(v.fields.size(), std::string());
  if (PyTuple_GET_SIZE(entry) >= 3) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(PyTuple_GET_ITEM(entry, 2)));
    if (!iterator) PyErr_Clear();
    // Stops at the shorter of the two lists: fields (x, y) with annotations ("int",) give "int"
    // and an empty text, and surplus annotations are ignored. An item that is not a str leaves its
    // field's text empty.
    for (std::size_t i = 0; iterator && i < v.fields.size(); ++i) {
      PyRef item = PyRef::steal(PyIter_Next(iterator.get()));
      if (!item) break;
      if (PyUnicode_Check(item.get()))
        if (const char* text = PyUnicode_AsUTF8(item.get())) v.annotations[i] = text;
    }
    // Drops an error from the iterator or from the encoding, which counts as a missing annotation.
    PyErr_Clear();
  }
  return v;
}

// The check list of a variant: a type parameter's name gives its position.
std::vector<TypeAnnotation> variant_checks(const VariantDecl& v, const std::vector<std::string>& params) {
  std::vector<TypeAnnotation> checks;
  for (const std::string& text : v.annotations) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) {
      checks.push_back(TypeAnnotation::unknown());
      continue;
    }
    // Just a whole annotation equal to a parameter's name matches. One that merely contains the
    // name, such as "list[T]", goes to the general parser.
    auto param = std::find(params.begin(), params.end(), trimmed);
    if (param != params.end())
      checks.push_back(TypeAnnotation::type_param(static_cast<uint32_t>(param - params.begin())));
    else
      checks.push_back(parse_type_annotation(trimmed));
  }
  return checks;
}

// A struct type on its own has no type parameters to look a position up in, so its field check
// becomes unknown. The unreduced check is kept beside it, through set_variant_checks and
// field_annotations.
TypeAnnotation struct_check_of(const TypeAnnotation& check) {
  return check.kind == AnnotationKind::TypeParam ? TypeAnnotation::unknown() : check;
}

// Each struct type takes its table by move, so every use needs a table of its own; the references
// in it are cloned one by one.
MethodTable copy_method_table(const MethodTable& methods) {
  MethodTable out;
  for (const auto& [name, f] : methods) out.emplace(name, f.clone());
  return out;
}

}  // namespace

tl::expected<void, VMError> make_enum_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  DeclResult<PyRef> constant = declaration_constant(frame, arg, kMakeEnum);
  if (!constant) return tl::unexpected(std::move(constant.error()));
  PyObject* tuple = constant->get();
  // The tuple's length has not been checked, so items are read through decl_tuple_item, which
  // turns a missing one into an error.
  DeclResult<PyRef> name_item = decl_tuple_item(tuple, 0);
  if (!name_item) return tl::unexpected(std::move(name_item.error()));
  DeclResult<std::string> name = string_of(name_item->get());
  if (!name) return tl::unexpected(std::move(name.error()));
  DeclResult<PyRef> variants_item = decl_tuple_item(tuple, 1);
  if (!variants_item) return tl::unexpected(std::move(variants_item.error()));
  DeclResult<std::vector<std::string>> variants = string_tuple(variants_item->get());
  if (!variants) return tl::unexpected(std::move(variants.error()));

  // The registry reads the variant names here, before the type object takes them over by move two
  // steps below.
  tl::expected<uint32_t, std::string> id = vm.enum_registry.define_enum(*name, *variants, vm.interned_names);
  if (!id) return tl::unexpected(VMError::runtime_error(std::move(id.error())));
  PyRef object = enums::enum_type_descriptor(*name, *id, std::move(*variants));
  // The id is recorded before binding because the bind call moves the reference away. On a
  // redeclaration the bind erases the entry of the displaced object, which has a different
  // address, so this one stays.
  vm.enum_type_ids[object.get()] = *id;
  if (auto bound = bind_declared_global(vm, host, *name, std::move(object)); !bound) return bound;
  frame.stack.push_back(kNil);
  return {};
}

tl::expected<void, VMError> make_union_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  DeclResult<PyRef> constant = declaration_constant(frame, arg, kMakeUnion);
  if (!constant) return tl::unexpected(std::move(constant.error()));
  PyObject* tuple = constant->get();
  // Covers the unchecked reads of items 0 to 2. A fourth item, the methods, is optional and tested
  // separately.
  if (PyTuple_GET_SIZE(tuple) < 3) return tl::unexpected(VMError::runtime_error(std::string(msg::kUnionExpectedTuple)));
  DeclResult<std::string> name = string_of(PyTuple_GET_ITEM(tuple, 0));
  if (!name) return tl::unexpected(std::move(name.error()));
  DeclResult<std::vector<std::string>> params = string_tuple(PyTuple_GET_ITEM(tuple, 1));
  if (!params) return tl::unexpected(std::move(params.error()));
  PyObject* variant_entries = PyTuple_GET_ITEM(tuple, 2);
  if (auto t = decl_expect_tuple(variant_entries); !t) return tl::unexpected(std::move(t.error()));
  std::vector<VariantDecl> variants;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(variant_entries); ++i) {
    DeclResult<VariantDecl> v = read_variant(PyTuple_GET_ITEM(variant_entries, i));
    if (!v) return tl::unexpected(std::move(v.error()));
    variants.push_back(std::move(*v));
  }
  // Just variants without fields need their qualified name interned; the others get a struct type
  // instead.
  for (const VariantDecl& v : variants)
    if (v.fields.empty()) enums::intern_field_name(vm.interned_names, enums::qualified_name(*name, v.name));

  // Shared ownership: the unit variants all point at this one table, while variants with fields
  // receive copies. It must be complete before the first variant is built.
  auto methods = std::make_shared<MethodTable>();
  if (PyTuple_GET_SIZE(tuple) >= 4) {
    PyRef iterator = PyRef::steal(PyObject_GetIter(PyTuple_GET_ITEM(tuple, 3)));
    if (!iterator) return tl::unexpected(python_failure());
    while (PyRef entry = PyRef::steal(PyIter_Next(iterator.get()))) {
      if (auto t = decl_expect_tuple(entry.get()); !t) return tl::unexpected(std::move(t.error()));
      DeclResult<PyRef> method_name = decl_tuple_item(entry.get(), 0);
      if (!method_name) return tl::unexpected(std::move(method_name.error()));
      DeclResult<std::string> text = string_of(method_name->get());
      if (!text) return tl::unexpected(std::move(text.error()));
      DeclResult<PyRef> code = decl_tuple_item(entry.get(), 1);
      if (!code) return tl::unexpected(std::move(code.error()));
      // Union methods start with empty bindings, unlike those from build_method_tables: the
      // declaring frame's locals are not captured, and other names go through the scope's parent.
      // A None in place of code is refused here, so a union has no abstract methods.
      DeclResult<PyRef> function = method_function(vm, host, frame, code->get(), new_scope_bindings());
      if (!function) return tl::unexpected(std::move(function.error()));
      methods->insert_or_assign(*text, std::move(*function));
    }
    if (PyErr_Occurred()) return tl::unexpected(python_failure());
  }

  // The struct type of every variant with fields.
  structs::StructRegistry& registry = *vm.struct_registry;
  // Holds entries for variants with fields alone, in declaration order, so its positions differ
  // from those in variants.
  std::vector<std::pair<std::string, uint32_t>> variant_ids;
  // Indexed like variants; the slot of a unit variant stays empty.
  std::vector<std::vector<TypeAnnotation>> all_checks(variants.size());
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const VariantDecl& v = variants[i];
    if (v.fields.empty()) continue;
    all_checks[i] = variant_checks(v, *params);
    std::vector<structs::StructField> fields;
    for (std::size_t j = 0; j < v.fields.size(); ++j) {
      structs::StructField f;
      f.name = v.fields[j];
      f.check = struct_check_of(all_checks[i][j]);
      fields.push_back(std::move(f));
    }
    const std::string qualified = enums::qualified_name(*name, v.name);
    const uint32_t id =
        registry.register_variant_struct_type(qualified, std::move(fields), copy_method_table(*methods), {}, {qualified});
    bool any_check = false;
    for (const TypeAnnotation& c : all_checks[i]) any_check = any_check || c.kind != AnnotationKind::Unknown;
    // If no field has a check the list is passed empty; otherwise it is passed whole. Annotations
    // ("T", "") keep both entries, the second unknown, so positions still match the fields.
    registry.set_variant_checks(id, any_check ? all_checks[i] : std::vector<TypeAnnotation>{});
    variant_ids.emplace_back(v.name, id);
  }

  PyRef weak = make_context_weakref(host ? host.context() : nullptr);

  // The union object: its variants in declaration order.
  auto map = std::make_shared<enums::UnionVariantMap>();
  // Keeps a reference to each struct type object next to its id. The ids enter the VM's map after
  // the loop, so a declaration rejected midway adds no entries there.
  std::vector<std::pair<PyRef, uint32_t>> typed_objects;
  // Position in variant_ids, advanced for variants with fields alone. For A without fields, B(x)
  // and C(y), B takes entry 0 and C entry 1, although their own indices are 1 and 2.
  std::size_t typed_index = 0;
  for (std::size_t i = 0; i < variants.size(); ++i) {
    const VariantDecl& v = variants[i];
    // Tested before the insert, which would otherwise keep the first variant and silently drop the
    // second.
    if (map->count(v.name))
      return tl::unexpected(VMError::runtime_error(
          fmt::format(msg::kExceptionText, "ValueError", fmt::format(enums::msg::kUnionDuplicateVariant, *name, v.name))));
    // A variant and a method of the same union may not share a name.
    if (methods->count(v.name))
      return tl::unexpected(VMError::runtime_error(
          fmt::format(msg::kExceptionText, "ValueError", fmt::format(enums::msg::kUnionMethodCollides, *name, v.name))));
    const std::string qualified = enums::qualified_name(*name, v.name);
    enums::UnionVariantEntry entry;
    if (v.fields.empty()) {
      // Without methods there is nothing to register under the variant's name. After a
      // registration the VM's registry reference is fetched again, so that it reflects the new
      // entry.
      if (!methods->empty()) {
        register_named_type(qualified, methods);
        vm.variant_methods = current_type_registry();
      }
      entry.is_unit = true;
      entry.object = enums::new_enum_variant_object(*name, v.name, qualified, methods);
    } else {
      structs::StructTypeData data;
      data.name = qualified;
      data.field_names = v.fields;
      data.field_defaults.resize(v.fields.size());
      // Each check is stored twice: reduced for field_checks, and with its type parameter position
      // intact for field_annotations.
      for (const TypeAnnotation& c : all_checks[i]) {
        data.field_checks.emplace_back(struct_check_of(c));
        data.field_annotations.emplace_back(c);
      }
      data.methods = copy_method_table(*methods);
      data.mro = {qualified};
      data.ctx_weakref = weak.clone();
      entry.object = structs::new_struct_type_object(std::move(data));
      // Cloned because the entry itself moves into the map below.
      typed_objects.emplace_back(entry.object.clone(), variant_ids[typed_index++].second);
    }
    map->insert({v.name, std::move(entry)});
  }
  PyRef object = enums::build_union_record(*name, std::move(*params), std::move(map));
  // Done before the bind, so the struct types can be found by the time the union's name becomes
  // visible.
  for (auto& [type_object, id] : typed_objects) vm.struct_type_ids[type_object.get()] = id;
  if (auto bound = bind_declared_global(vm, host, *name, std::move(object)); !bound) return bound;
  frame.stack.push_back(kNil);
  return {};
}

}  // namespace velmor::vm
