/*
 * Carries out the declarations of structs and traits. Each instruction reads a constant tuple,
 * pops the field defaults from the operand stack, pairs them with the field descriptors and builds
 * the method tables. A struct then merges in what its bases and traits supply, settles its
 * abstract members, and is registered and bound to a global as a type object. A trait is described
 * in the `__traits__` global and then registered. Structs look up bases and traits by name, so
 * those have to be declared first. Popped defaults are owned here until a registry takes them
 * over.
 */
#include "runtime/user_types/struct_declaration.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "runtime/structs/struct_mro.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/traits/trait_composition.h"
#include "runtime/user_types/declaration_messages.h"
#include "runtime/user_types/declaration_support.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/instructions/instruction_messages.h"

namespace velmor::vm {
namespace {

constexpr std::string_view kMakeStruct = "MakeStruct";
constexpr std::string_view kMakeTrait = "MakeTrait";

// The top n values of the operand stack, deepest first; they are the caller's from now on.
DeclResult<std::vector<Value>> pop_defaults(Frame& frame, Py_ssize_t n, std::string_view instruction) {
  OperandStack& stack = frame.stack;
  // The negative test comes first because the cast would turn -1 into a huge size. With a stack of
  // a, b, c and n = 2, the result is b, c and the stack keeps a.
  if (n < 0 || static_cast<std::size_t>(n) > stack.size())
    return tl::unexpected(VMError::runtime_error(fmt::format(msg::kDefaultsShort, instruction, n, stack.size())));
  std::vector<Value> values(stack.end() - n, stack.end());
  stack.resize(stack.size() - static_cast<std::size_t>(n));
  return values;
}

// Only a defaulted field owns a value. The list is cleared so that a later release of it finds
// nothing.
void release_fields(VM& vm, std::vector<structs::StructField>& fields) {
  for (structs::StructField& f : fields)
    if (f.has_default) release_vm_value(vm, f.default_value);
  fields.clear();
}

// The fields of a descriptor tuple; the i-th defaulted descriptor takes popped value i. The
// popped values not handed to a field are released on failure.
DeclResult<std::vector<structs::StructField>> build_struct_fields(VM& vm, PyObject* descriptors,
                                                                  std::vector<Value> defaults) {
  std::vector<structs::StructField> fields;
  std::size_t next_default = 0;
  // next_default splits the ownership: values before it already belong to `fields`, values from it
  // on are still in `defaults`. No step between handing a value to a field and storing that field
  // can call this, so no value falls between the two lists.
  auto fail = [&](VMError error) -> DeclResult<std::vector<structs::StructField>> {
    for (std::size_t i = next_default; i < defaults.size(); ++i) release_vm_value(vm, defaults[i]);
    release_fields(vm, fields);
    return tl::unexpected(std::move(error));
  };
  // The unified compiler hands the fields over as a list, the pure compiler's descriptor
  // arrives as a tuple; nothing below runs Python code, so the list cannot change meanwhile.
  if (!PyTuple_Check(descriptors) && !PyList_Check(descriptors))
    return fail(VMError::runtime_error(fmt::format(msg::kExceptionText, "TypeError",
                                                   not_an_instance_text(descriptors, msg::kTupleTypeName))));
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(descriptors); ++i) {
    PyObject* descriptor = PySequence_Fast_GET_ITEM(descriptors, i);
    if (!PyTuple_Check(descriptor))
      return fail(VMError::runtime_error(not_an_instance_text(descriptor, msg::kTupleTypeName)));
    // A descriptor holds the name at 0, the default flag at 1 and, optionally, an annotation text
    // at 2.
    DeclResult<PyRef> name_item = decl_tuple_item(descriptor, 0);
    if (!name_item) return fail(std::move(name_item.error()));
    DeclResult<std::string> name = string_of(name_item->get());
    if (!name) return fail(std::move(name.error()));
    DeclResult<PyRef> flag = decl_tuple_item(descriptor, 1);
    if (!flag) return fail(std::move(flag.error()));
    structs::StructField field;
    field.name = std::move(*name);
    if (PyTuple_GET_SIZE(descriptor) >= 3) {
      PyObject* annotation = PyTuple_GET_ITEM(descriptor, 2);
      if (PyUnicode_Check(annotation)) {
        // An annotation that cannot be read as UTF-8 does not stop the declaration. The error is
        // cleared so that it does not stay pending, and the field keeps its initial check.
        if (const char* text = PyUnicode_AsUTF8(annotation)) field.check = parse_type_annotation(text);
        else PyErr_Clear();
      }
    }
    // Only the object True marks a default; other truthy values do not. For a, b (True) and c
    // (True) with popped values 10 and 20, b takes 10 and c takes 20. A flagged field that finds
    // no value left is stored without a default.
    if (flag->get() == Py_True && next_default < defaults.size()) {
      field.has_default = true;
      field.default_value = defaults[next_default++];
    }
    fields.push_back(std::move(field));
  }
  // Values beyond the flagged descriptors have no owner, so they are released on success too: with
  // three popped and two flagged, the third goes here.
  for (std::size_t i = next_default; i < defaults.size(); ++i) release_vm_value(vm, defaults[i]);
  return fields;
}

std::string sorted_member_names(const structs::AbstractMemberSet& members) {
  std::vector<std::string> names;
  for (const structs::AbstractMember& m : members) names.push_back(m.name);
  // Sorting keeps the error text the same whatever order the set yields its members in.
  std::sort(names.begin(), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

// What a struct constant declares besides its fields.
struct StructShape {
  std::vector<std::string> traits;
  std::vector<std::string> bases;
  PyRef methods;  // empty: none
};

// The type of item 3 decides the layout. A tuple there holds trait names, with the bases at 4 and
// the methods at 5. A string is the single base, with the methods at 4. Anything else is taken as
// the methods themselves. A constant with fewer than four items declares none of these.
DeclResult<StructShape> read_struct_shape(PyObject* constant) {
  StructShape shape;
  const Py_ssize_t size = PyTuple_GET_SIZE(constant);
  if (size < 4) return shape;
  PyObject* third = PyTuple_GET_ITEM(constant, 3);
  if (PyTuple_Check(third)) {
    DeclResult<std::vector<std::string>> traits = strings_of(third);
    if (!traits) return tl::unexpected(std::move(traits.error()));
    shape.traits = std::move(*traits);
    if (size >= 5) {
      PyObject* bases = PyTuple_GET_ITEM(constant, 4);
      // The bases may be a tuple of names or one name as a string; an item of another type leaves
      // the list empty.
      if (PyTuple_Check(bases)) {
        DeclResult<std::vector<std::string>> names = strings_of(bases);
        if (!names) return tl::unexpected(std::move(names.error()));
        shape.bases = std::move(*names);
      } else if (PyUnicode_Check(bases)) {
        DeclResult<std::string> base = string_of(bases);
        if (!base) return tl::unexpected(std::move(base.error()));
        shape.bases.push_back(std::move(*base));
      }
    }
    if (size >= 6) shape.methods = PyRef::borrow(PyTuple_GET_ITEM(constant, 5));
  } else if (PyUnicode_Check(third)) {
    DeclResult<std::string> base = string_of(third);
    if (!base) return tl::unexpected(std::move(base.error()));
    shape.bases.push_back(std::move(*base));
    if (size >= 5) shape.methods = PyRef::borrow(PyTuple_GET_ITEM(constant, 4));
  } else {
    shape.methods = PyRef::borrow(third);
  }
  return shape;
}

// The name, descriptors and default count of a struct or trait constant.
struct DeclarationHead {
  std::string name;
  PyRef descriptors;
  Py_ssize_t defaults = 0;
};

// The name sits at 0 and the default count directly after the descriptors. Structs pass 1, so
// their count is item 2; traits pass 2 because their parents take item 1, and their count is item
// 3.
DeclResult<DeclarationHead> read_head(PyObject* constant, Py_ssize_t descriptors_at) {
  DeclarationHead head;
  DeclResult<PyRef> name_item = decl_tuple_item(constant, 0);
  if (!name_item) return tl::unexpected(std::move(name_item.error()));
  DeclResult<std::string> name = string_of(name_item->get());
  if (!name) return tl::unexpected(std::move(name.error()));
  head.name = std::move(*name);
  DeclResult<PyRef> descriptors = decl_tuple_item(constant, descriptors_at);
  if (!descriptors) return tl::unexpected(std::move(descriptors.error()));
  head.descriptors = std::move(*descriptors);
  DeclResult<PyRef> count = decl_tuple_item(constant, descriptors_at + 1);
  if (!count) return tl::unexpected(std::move(count.error()));
  head.defaults = PyLong_AsSsize_t(count->get());
  // -1 is both the error result and a possible number, so the pending Python error tells them
  // apart. A real -1 passes here and is refused by pop_defaults.
  if (head.defaults == -1 && PyErr_Occurred()) return tl::unexpected(python_failure());
  return head;
}

}  // namespace

tl::expected<void, VMError> make_struct_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  DeclResult<PyRef> constant = declaration_constant(frame, arg, kMakeStruct);
  if (!constant) return tl::unexpected(std::move(constant.error()));
  PyObject* tuple = constant->get();
  DeclResult<DeclarationHead> head = read_head(tuple, 1);
  if (!head) return tl::unexpected(std::move(head.error()));
  const std::string& name = head->name;
  DeclResult<StructShape> shape = read_struct_shape(tuple);
  if (!shape) return tl::unexpected(std::move(shape.error()));

  // The head and the shape are read before anything is popped, so a malformed one leaves the
  // operand stack as it was.
  DeclResult<std::vector<Value>> popped = pop_defaults(frame, head->defaults, kMakeStruct);
  if (!popped) return tl::unexpected(std::move(popped.error()));
  DeclResult<std::vector<structs::StructField>> own_fields =
      build_struct_fields(vm, head->descriptors.get(), std::move(*popped));
  if (!own_fields) return tl::unexpected(std::move(own_fields.error()));
  std::vector<structs::StructField> fields = std::move(*own_fields);

  MethodTables tables;
  if (shape->methods) {
    DeclResult<MethodTables> built = build_method_tables(vm, host, frame, shape->methods.get());
    if (!built) {
      release_fields(vm, fields);
      return tl::unexpected(std::move(built.error()));
    }
    tables = std::move(*built);
  }
  structs::StructRegistry& registry = *vm.struct_registry;
  // `fields` is captured by reference, so this releases the list it holds at the time of the
  // failure: the own fields at first, the merged list later.
  auto fail = [&](VMError error) -> tl::expected<void, VMError> {
    release_fields(vm, fields);
    return tl::unexpected(std::move(error));
  };

  // Without bases the order is just the type's own name, followed further down by its composed
  // traits.
  std::vector<std::string> mro{name};
  if (!shape->bases.empty()) {
    tl::expected<std::vector<std::string>, std::string> linear = structs::compute_c3_mro(name, shape->bases, registry);
    if (!linear) return fail(VMError::runtime_error(std::move(linear.error())));
    mro = std::move(*linear);
    std::vector<structs::StructField> inherited;
    std::unordered_set<std::string> seen;
    // Position 0 is the type being declared, so the walk starts at 1. A base's list already
    // includes the fields it inherited, and `seen` keeps the first copy: with x in A, y in B(A)
    // and a new C(B), B gives x and y, and the x of A is skipped.
    for (std::size_t i = 1; i < mro.size(); ++i) {
      std::optional<uint32_t> id = registry.type_id_by_name(mro[i]);
      const structs::StructType* base = id ? registry.type(*id) : nullptr;
      if (!base) continue;
      for (const structs::StructField& f : base->fields) {
        if (!seen.insert(f.name).second) continue;
        structs::StructField copy;
        copy.name = f.name;
        copy.check = f.check;
        copy.has_default = f.has_default;
        // The clone gives the new type a default of its own, separate from the one the base's
        // record holds.
        if (f.has_default) copy.default_value = clone_value(f.default_value);
        inherited.push_back(std::move(copy));
      }
    }
    // The clash is tested before the lists are joined, while own and inherited defaults are still
    // apart: the inherited ones are released here, the own ones by `fail`.
    for (const structs::StructField& f : fields) {
      if (seen.count(f.name)) {
        release_fields(vm, inherited);
        return fail(VMError::runtime_error(fmt::format(msg::kRedefinesInheritedField, name, f.name)));
      }
    }
    // Inherited fields come first, so positional arguments fill them before the type's own fields.
    for (structs::StructField& f : fields) inherited.push_back(std::move(f));
    fields = std::move(inherited);

    MethodTable methods;
    MethodTable statics;
    // The first type in the order whose table has a name supplies it. The type's own entries are
    // laid over the result afterwards with insert_or_assign, so they replace inherited ones of the
    // same name.
    for (std::size_t i = 1; i < mro.size(); ++i) {
      std::optional<uint32_t> id = registry.type_id_by_name(mro[i]);
      const structs::StructType* base = id ? registry.type(*id) : nullptr;
      if (!base) continue;
      for (const auto& [m, f] : base->methods)
        if (!methods.count(m)) methods.emplace(m, f.clone());
      for (const auto& [m, f] : base->static_methods)
        if (!statics.count(m)) statics.emplace(m, f.clone());
    }
    for (auto it = tables.methods.begin(); it != tables.methods.end(); ++it)
      methods.insert_or_assign(it->first, std::move(it.value()));
    for (auto it = tables.static_methods.begin(); it != tables.static_methods.end(); ++it)
      statics.insert_or_assign(it->first, std::move(it.value()));
    tables.methods = std::move(methods);
    tables.static_methods = std::move(statics);
  }

  structs::AbstractMemberSet composed_abstract;
  if (!shape->traits.empty()) {
    std::vector<std::string> method_names;
    // The tables are merged by now, so these names include the inherited methods.
    for (const auto& [m, f] : tables.methods) method_names.push_back(m);
    tl::expected<traits::TraitComposition, std::string> composed =
        traits::compose_traits(vm.trait_registry, shape->traits, method_names);
    if (!composed) return fail(VMError::runtime_error(std::move(composed.error())));
    std::unordered_set<std::string> field_names;
    for (const structs::StructField& f : fields) field_names.insert(f.name);
    std::vector<structs::StructField> with_traits;
    // A trait field gives way to a field the struct already has, own or inherited. The others go
    // in front: trait field t and struct field x yield t, x, which is also the order for
    // positional arguments.
    for (const traits::TraitField& tf : composed->fields) {
      if (field_names.count(tf.name)) continue;
      structs::StructField f;
      f.name = tf.name;
      f.has_default = tf.has_default;
      if (tf.has_default) f.default_value = clone_value(tf.default_value.get());
      with_traits.push_back(std::move(f));
    }
    for (structs::StructField& f : fields) with_traits.push_back(std::move(f));
    fields = std::move(with_traits);
    // Trait methods only fill gaps; a method from the struct or its bases stays.
    for (auto it = composed->methods.begin(); it != composed->methods.end(); ++it)
      if (!tables.methods.count(it->first)) tables.methods.emplace(it->first, std::move(it.value()));
    for (auto it = composed->static_methods.begin(); it != composed->static_methods.end(); ++it)
      if (!tables.static_methods.count(it->first)) tables.static_methods.emplace(it->first, std::move(it.value()));
    for (const std::string& t : composed->order) mro.push_back(t);
    composed_abstract = std::move(composed->abstract_members);
  }

  // This must be read before the set is moved away on the next line.
  const bool declares_abstract = !tables.abstract_members.empty();
  structs::AbstractMemberSet abstract = std::move(tables.abstract_members);
  // Direct bases are enough, because the set stored for a base already contains what it left open
  // from its own bases and traits.
  for (const std::string& base_name : shape->bases) {
    std::optional<uint32_t> id = registry.type_id_by_name(base_name);
    if (const structs::StructType* base = id ? registry.type(*id) : nullptr)
      abstract.insert(base->abstract_members.begin(), base->abstract_members.end());
  }
  abstract.insert(composed_abstract.begin(), composed_abstract.end());
  // A member is met only by a method of its own kind: a plain method `make` leaves a static
  // abstract `make` open. erase returns the next position, so the iterator is advanced only when
  // the member stays.
  for (auto it = abstract.begin(); it != abstract.end();) {
    const MethodTable& where = it->is_static ? tables.static_methods : tables.methods;
    if (where.count(it->name)) it = abstract.erase(it);
    else ++it;
  }
  // A struct that declares an abstract member itself may leave inherited ones open too;
  // construction then refuses it while any remain. A struct that declares none has to implement
  // them all.
  if (!declares_abstract && !abstract.empty())
    return fail(VMError::runtime_error(fmt::format(msg::kMustImplementAbstract, name, sorted_member_names(abstract))));

  structs::StructType type;
  type.name = name;
  type.fields = std::move(fields);
  type.methods = std::move(tables.methods);
  type.static_methods = std::move(tables.static_methods);
  type.traits = shape->traits;
  type.mro = std::move(mro);
  type.bases = shape->bases;
  type.abstract_members = std::move(abstract);
  const uint32_t id = registry.define_struct_type(std::move(type));
  // The fields have moved into the registered type, so a failure from here on does not go through
  // `fail`.
  if (auto bound = bind_struct_type(vm, host, id, name); !bound) return bound;
  frame.stack.push_back(kNil);
  return {};
}

// Copies the registry's record of a type into a type object and binds that to the global `name`.
// The id must already be registered, otherwise nothing is bound and an error is returned.
tl::expected<void, VMError> bind_struct_type(VM& vm, const host::HostHandle& host, uint32_t type_id,
                                             std::string_view name) {
  structs::StructRegistry& registry = *vm.struct_registry;
  const structs::StructType* type = registry.type(type_id);
  if (!type) return tl::unexpected(VMError::runtime_error(fmt::format(msg::kCannotBindStructType, name, type_id)));
  structs::StructTypeData data;
  data.name = type->name;
  for (const structs::StructField& f : type->fields) {
    data.field_names.push_back(f.name);
    // A field without a default adds an empty reference, which keeps names, defaults and checks
    // aligned by index.
    data.field_defaults.push_back(f.has_default ? to_pyobject(f.default_value) : PyRef());
    data.field_checks.push_back(f.check);
  }
  for (const auto& [m, f] : type->methods) data.methods.emplace(m, f.clone());
  for (const auto& [m, f] : type->static_methods) data.static_methods.emplace(m, f.clone());
  if (auto it = type->methods.find("init"); it != type->methods.end()) data.init = it->second.clone();
  data.parents = type->bases;
  data.mro = type->mro;
  data.traits = type->traits;
  for (const structs::AbstractMember& m : type->abstract_members) data.abstract_members.emplace_back(m.name, m.is_static);
  data.registry_id = registry.key();
  PyRef object = structs::new_struct_type_object(std::move(data));
  // The key is the object's address, so the entry is made before `object` is moved into the
  // binding.
  vm.struct_type_ids[object.get()] = type_id;
  return bind_declared_global(vm, host, name, std::move(object));
}

// The constant holds the name, the parents, the descriptors, the default count and, optionally,
// the methods at item 4. The trait is registered after the last step that can return an error, so
// a failure on the way leaves the trait registry unchanged.
tl::expected<void, VMError> make_trait_instruction(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t arg) {
  DeclResult<PyRef> constant = declaration_constant(frame, arg, kMakeTrait);
  if (!constant) return tl::unexpected(std::move(constant.error()));
  PyObject* tuple = constant->get();
  DeclResult<PyRef> name_item = decl_tuple_item(tuple, 0);
  if (!name_item) return tl::unexpected(std::move(name_item.error()));
  DeclResult<std::string> name = string_of(name_item->get());
  if (!name) return tl::unexpected(std::move(name.error()));
  DeclResult<PyRef> parents_item = decl_tuple_item(tuple, 1);
  if (!parents_item) return tl::unexpected(std::move(parents_item.error()));
  DeclResult<std::vector<std::string>> parents = strings_of(parents_item->get());
  if (!parents) return tl::unexpected(std::move(parents.error()));
  DeclResult<DeclarationHead> head = read_head(tuple, 2);
  if (!head) return tl::unexpected(std::move(head.error()));
  DeclResult<std::vector<Value>> popped = pop_defaults(frame, head->defaults, kMakeTrait);
  if (!popped) return tl::unexpected(std::move(popped.error()));
  DeclResult<std::vector<structs::StructField>> fields =
      build_struct_fields(vm, head->descriptors.get(), std::move(*popped));
  if (!fields) return tl::unexpected(std::move(fields.error()));
  std::vector<traits::TraitField> trait_fields;
  // Each default moves into an OwnedValue, which is why the error returns below do not release the
  // fields by hand.
  for (structs::StructField& f : *fields) {
    traits::TraitField tf;
    tf.name = std::move(f.name);
    tf.has_default = f.has_default;
    if (f.has_default) {
      // A trait default owns no struct instance.
      if (f.default_value.is(Tag::Struct)) release_vm_value(vm, f.default_value);
      tf.default_value = traits::OwnedValue::adopt(f.default_value);
    }
    trait_fields.push_back(std::move(tf));
  }

  MethodTables tables;
  if (PyTuple_GET_SIZE(tuple) >= 5) {
    DeclResult<MethodTables> built = build_method_tables(vm, host, frame, PyTuple_GET_ITEM(tuple, 4));
    if (!built) return tl::unexpected(std::move(built.error()));
    tables = std::move(*built);
  }

  // The description in `__traits__`.
  PyRef description = PyRef::steal(PyDict_New());
  PyRef extends = PyRef::steal(PyList_New(0));
  PyRef no_fields = PyRef::steal(PyList_New(0));
  PyRef methods = PyRef::steal(PyDict_New());
  PyRef statics = PyRef::steal(PyDict_New());
  PyRef abstract_methods = PyRef::steal(PyList_New(0));
  PyRef abstract_statics = PyRef::steal(PyList_New(0));
  if (!description || !extends || !no_fields || !methods || !statics || !abstract_methods || !abstract_statics)
    return tl::unexpected(python_failure());
  // PyList_Append takes a reference of its own, so `item` can be dropped on return.
  auto append_text = [](PyObject* list, const std::string& s) {
    PyRef item = PyRef::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
    return item && PyList_Append(list, item.get()) == 0;
  };
  // Once `ok` is false no further Python call is made, so the error still pending is that of the
  // first failure.
  bool ok = true;
  for (const std::string& p : *parents) ok = ok && append_text(extends.get(), p);
  for (const auto& [m, f] : tables.methods) ok = ok && PyDict_SetItemString(methods.get(), m.c_str(), f.get()) == 0;
  for (const auto& [m, f] : tables.static_methods)
    ok = ok && PyDict_SetItemString(statics.get(), m.c_str(), f.get()) == 0;
  for (const structs::AbstractMember& m : tables.abstract_members)
    ok = ok && append_text(m.is_static ? abstract_statics.get() : abstract_methods.get(), m.name);
  // The fields entry is an empty list for every trait; the fields themselves go into the TraitDef
  // below.
  ok = ok && PyDict_SetItemString(description.get(), msg::kTraitExtends, extends.get()) == 0 &&
       PyDict_SetItemString(description.get(), msg::kTraitFields, no_fields.get()) == 0 &&
       PyDict_SetItemString(description.get(), msg::kTraitMethods, methods.get()) == 0 &&
       PyDict_SetItemString(description.get(), msg::kTraitStaticMethods, statics.get()) == 0 &&
       PyDict_SetItemString(description.get(), msg::kTraitAbstractMethods, abstract_methods.get()) == 0 &&
       PyDict_SetItemString(description.get(), msg::kTraitAbstractStaticMethods, abstract_statics.get()) == 0;
  if (!ok) return tl::unexpected(python_failure());

  PyRef traits_dict;
  if (host) {
    host::HostResult<std::optional<Value>> current = host.get_global(msg::kTraitsGlobal);
    if (!current) return tl::unexpected(std::move(current.error()));
    // The host's value is released once it has been converted. A dictionary found there is reused,
    // so earlier traits stay listed; a value of another type gives way to a new dictionary.
    if (*current) {
      PyRef object = to_pyobject(**current);
      release_vm_value(vm, **current);
      if (object && PyDict_Check(object.get())) traits_dict = std::move(object);
    }
  }
  if (!traits_dict) traits_dict = PyRef::steal(PyDict_New());
  // Declaring a trait again under the same name replaces its entry.
  if (!traits_dict || PyDict_SetItemString(traits_dict.get(), name->c_str(), description.get()) < 0)
    return tl::unexpected(python_failure());
  if (host) {
    const Value handle = handle_from_pyobject(std::move(traits_dict));
    host::HostResult<std::optional<Value>> displaced = host.set_global(msg::kTraitsGlobal, handle);
    // The handle is released before the result is tested, so both outcomes give it back. A value
    // displaced from the global is handed to this code, which has to release it.
    release_vm_value(vm, handle);
    if (!displaced) return tl::unexpected(std::move(displaced.error()));
    if (*displaced) release_vm_value(vm, **displaced);
  }

  traits::TraitDef def;
  def.name = *name;
  // `parents` and `tables` are moved out only now because the description above is built from
  // them.
  def.extends = std::move(*parents);
  def.fields = std::move(trait_fields);
  def.methods = std::move(tables.methods);
  def.static_methods = std::move(tables.static_methods);
  def.abstract_members = std::move(tables.abstract_members);
  vm.trait_registry.register_trait(*name, std::move(def));
  frame.stack.push_back(kNil);
  return {};
}

}  // namespace velmor::vm
