// The registry's type side: registering and redefining struct types, and the lookups of the
// instructions, the Python faces and the freezing format. Lookups with an unknown id or name
// answer none; the callers choose their own error.
//
// A replaced record is dropped only after the table is consistent again and its borrow is
// released: releasing its defaults and methods may run Python code that reads the table.
#include <fmt/format.h>

#include "runtime/structs/struct_messages.h"
#include "runtime/structs/struct_registry.h"

namespace velmor::structs {

// Completes a record before it enters the table. When only names were given, bare fields are made
// from them; otherwise the names are rebuilt from the fields, so the two lists agree in length and
// order.
void StructRegistry::prepare(StructType& type) {
  if (type.fields.empty() && !type.field_names.empty()) {
    type.fields.reserve(type.field_names.size());
    for (const std::string& n : type.field_names) type.fields.push_back(StructField{n});
  } else {
    type.field_names.clear();
    type.field_names.reserve(type.fields.size());
    for (const StructField& f : type.fields) type.field_names.push_back(f.name);
  }
  // The signature covers the fields and the mro, so it must come last. Computing it before an
  // empty mro gets the type's own name would give a different digest. A signature that is already
  // non-zero is kept as it came.
  if (type.mro.empty()) type.mro.push_back(type.name);
  if (type.shape_signature == 0) type.shape_signature = compute_shape_signature(type);
}

uint32_t StructRegistry::append_struct_type(StructType type) {
  prepare(type);
  return append_prepared(std::move(type));
}

// Expects a record that has been through prepare. The id is the count before the push, so it names
// the position the record is about to take. The name then points at this newest type, while an
// older one of the same name stays reachable by its id or signature.
uint32_t StructRegistry::append_prepared(StructType type) {
  engine::WriteBorrow borrow(types_borrow_);
  types_version_ = fresh_types_version();
  auto id = static_cast<uint32_t>(type_count());
  type.id = id;
  if (auto it = name_map_.find(type.name); it != name_map_.end()) it->second = id;
  else name_map_.emplace(type.name, id);
  types_.push_back(std::move(type));
  return id;
}

// A redefinition takes over the id of a type with the same name when no instance of it is alive;
// otherwise the old record must stay for those instances and a new id is added. With two types P
// at ids 3 and 5, and live instances only for 3, the answer is 5. Inherited types are skipped, and
// a child registry just appends.
uint32_t StructRegistry::define_struct_type(StructType type) {
  prepare(type);
  if (is_child_) return append_prepared(std::move(type));

  std::optional<uint32_t> reuse;
  for (uint64_t i = inherited_types_; i < types_.size(); ++i) {
    auto id = static_cast<uint32_t>(i);
    if (types_[i].name == type.name && live_instances(id) == 0) {
      reuse = id;
      break;
    }
  }
  if (!reuse) return append_prepared(std::move(type));

  // Both are declared outside the block below so that they outlive the write borrow: what they
  // take over is destroyed after it has ended.
  StructType old;
  std::vector<vm::TypeAnnotation> old_checks;
  {
    engine::WriteBorrow borrow(types_borrow_);
    types_version_ = fresh_types_version();
    type.id = *reuse;
    name_map_.insert_or_assign(type.name, *reuse);
    old = std::exchange(types_[*reuse], std::move(type));
    // The checks are stored by id, so those of the old record would otherwise apply to the new
    // type under the reused id.
    if (auto it = variant_checks_.find(*reuse); it != variant_checks_.end()) {
      old_checks = std::move(it->second);
      variant_checks_.erase(it);
    }
  }
  release_type_defaults(old);
  return *reuse;
}

void StructRegistry::release_type_defaults(StructType& type) {
  // Struct defaults hold a reference on their slot like any other default: an instance used
  // as a default stays alive for as long as a type needs it.
  for (StructField& f : type.fields) {
    if (!f.has_default) continue;
    // The field is set to nil before the release runs, so code started by the release cannot meet
    // the old value here, and a second pass would release only nil.
    vm::release_value(this, std::exchange(f.default_value, vm::kNil));
  }
}

// Goes through define_struct_type, so the id may be a reused one. Checks for the variant have to
// be set after this call, because reuse erases the ones stored under the id.
uint32_t StructRegistry::register_variant_struct_type(std::string name, std::vector<StructField> fields,
                                                      vm::MethodTable methods, std::vector<std::string> traits,
                                                      std::vector<std::string> mro) {
  StructType type;
  type.name = std::move(name);
  type.fields = std::move(fields);
  type.methods = std::move(methods);
  type.traits = std::move(traits);
  type.mro = std::move(mro);
  return define_struct_type(std::move(type));
}

void StructRegistry::set_variant_checks(uint32_t type_id, std::vector<vm::TypeAnnotation> checks) {
  // Declared before the borrow and therefore destroyed after it: the replaced checks go away once
  // the table is free again.
  std::vector<vm::TypeAnnotation> old;
  engine::WriteBorrow borrow(types_borrow_);
  auto it = variant_checks_.find(type_id);
  if (it != variant_checks_.end()) {
    old = std::move(it->second);
    variant_checks_.erase(it);
  }
  // A parent's type keeps its checks up there: an empty list here hides them.
  if (!checks.empty() || type_id < types_base_) variant_checks_.emplace(type_id, std::move(checks));
}

// An entry of this registry decides first: a filled list is copied out, an empty one means no
// checks, even if the parent has some. The parent is asked only when there is no entry and the id
// lies below the base.
std::optional<std::vector<vm::TypeAnnotation>> StructRegistry::union_variant_checks(uint32_t type_id) const {
  engine::ReadBorrow borrow(types_borrow_);
  auto it = variant_checks_.find(type_id);
  if (it == variant_checks_.end())
    return type_id < types_base_ ? type_parent_->union_variant_checks(type_id) : std::nullopt;
  if (it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> StructRegistry::type_id_by_name(std::string_view name) const {
  auto it = name_map_.find(name);
  // The registry's own map wins over the parent's, so a child's redefinition hides the older type.
  // An entry whose id lies outside the table counts as absent.
  if (it != name_map_.end() && it->second < type_count()) return it->second;
  if (types_base_ == 0) return std::nullopt;
  // A child's parent knows the older names. A type a sibling call merged up there since this
  // child was made is not one of this child's: the newest of those below the base counts.
  std::optional<uint32_t> up = type_parent_->type_id_by_name(name);
  if (!up || *up < types_base_) return up;
  // Walks down from the id just below the base, so the first match is the newest one this child
  // may see. With a base of 4 and a parent answer of 6, ids 3, 2, 1 and 0 are tried. The test
  // precedes the decrement, which keeps the unsigned id from wrapping inside the loop.
  for (uint32_t id = types_base_; id-- > 0;)
    if (type_parent_->type(id)->name == name) return id;
  return std::nullopt;
}

// Tries the newest type of the name first, which is enough unless the struct was redefined with
// another shape. Name and signature must both match.
std::optional<uint32_t> StructRegistry::find_struct_type_by_signature(std::string_view name,
                                                                      uint64_t signature) const {
  engine::ReadBorrow borrow(types_borrow_);
  std::optional<uint32_t> newest = type_id_by_name(name);
  if (newest && type(*newest)->shape_signature == signature) return newest;
  if (!newest) return std::nullopt;  // no type of that name at all
  // An older definition may still carry the wanted shape. The scan runs upwards over all ids, so
  // among several matches the lowest id is returned.
  for (uint32_t id = 0; id < type_count(); ++id) {
    const StructType* t = type(id);
    if (t->name == name && t->shape_signature == signature) return id;
  }
  return std::nullopt;
}

// The descriptor holds copies, so it stays usable after the borrow ends and after the type is
// redefined.
std::optional<StructTypeDescriptor> StructRegistry::struct_type_descriptor(uint32_t type_id) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t) return std::nullopt;
  return StructTypeDescriptor{t->name, t->shape_signature, t->field_names};
}

std::optional<std::string> StructRegistry::struct_type_name(uint32_t type_id) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t) return std::nullopt;
  return t->name;
}

// The name resolves through type_id_by_name, so with several types of one name this is the order
// of the newest visible one.
std::optional<std::vector<std::string>> StructRegistry::struct_type_mro(std::string_view name) const {
  engine::ReadBorrow borrow(types_borrow_);
  std::optional<uint32_t> id = type_id_by_name(name);
  if (!id) return std::nullopt;
  return type(*id)->mro;
}

// The reference is cloned while the borrow is held, so the caller's method outlives a redefinition
// of the type. An unknown type and a missing method both give an empty reference.
vm::PyRef StructRegistry::find_method(uint32_t type_id, std::string_view name) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t) return {};
  auto it = t->methods.find(std::string(name));
  return it == t->methods.end() ? vm::PyRef() : it->second.clone();
}

vm::PyRef StructRegistry::find_static_method(uint32_t type_id, std::string_view name) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t) return {};
  auto it = t->static_methods.find(std::string(name));
  return it == t->static_methods.end() ? vm::PyRef() : it->second.clone();
}

// There are three outcomes: no value for an unknown type id, the static method when there is one,
// and otherwise the text of the attribute error. An instance method read from the type ends in the
// third.
std::optional<tl::expected<vm::PyRef, std::string>> StructRegistry::struct_type_attribute(
    uint32_t type_id, std::string_view name) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t) return std::nullopt;
  auto it = t->static_methods.find(std::string(name));
  if (it != t->static_methods.end()) return it->second.clone();
  return tl::unexpected(no_attribute_error(*t, name));
}

std::optional<std::string> StructRegistry::struct_attribute_error(uint32_t type_id, std::string_view name) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t) return std::nullopt;
  return no_attribute_error(*t, name);
}

// No value means that the type or field does not exist. A field without annotation does give a
// value, the Unknown check.
std::optional<vm::TypeAnnotation> StructRegistry::field_type_check(uint32_t type_id, uint32_t field) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t || field >= t->fields.size()) return std::nullopt;
  return t->fields[field].check;
}

std::optional<std::pair<std::string, std::string>> StructRegistry::struct_and_field_name(uint32_t type_id,
                                                                                      uint32_t field) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t || field >= t->fields.size()) return std::nullopt;
  return std::pair{t->name, t->fields[field].name};
}

// The result runs parallel to the names asked for, with an empty entry for a name that is no
// field. For fields a, b, c and the names c, x it is 2 and empty. If a field name occurs twice,
// the first position counts.
std::optional<std::vector<std::optional<uint32_t>>> StructRegistry::field_indices_by_name(
    uint32_t type_id, std::span<const std::string> names) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t) return std::nullopt;
  std::vector<std::optional<uint32_t>> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    std::optional<uint32_t> index;
    for (std::size_t i = 0; i < t->fields.size(); ++i) {
      if (t->fields[i].name == n) {
        index = static_cast<uint32_t>(i);
        break;
      }
    }
    out.push_back(index);
  }
  return out;
}

// The defaults run parallel to the fields: a field without one still adds its placeholder value,
// so positions match. The required count is the number of fields lacking a default, wherever they
// stand. For x, y and z with a default only on z it is 2.
std::optional<StructConstructorInfo> StructRegistry::struct_constructor_info(uint32_t type_id) const {
  engine::ReadBorrow borrow(types_borrow_);
  const StructType* t = type(type_id);
  if (!t) return std::nullopt;
  StructConstructorInfo info;
  info.name = t->name;
  info.defaults.reserve(t->fields.size());
  for (const StructField& f : t->fields) {
    info.defaults.push_back(f.default_value);
    if (!f.has_default) ++info.required_count;
  }
  info.field_count = static_cast<uint32_t>(t->fields.size());
  if (auto it = t->methods.find("init"); it != t->methods.end()) info.init = it->second.clone();
  return info;
}

}  // namespace velmor::structs
