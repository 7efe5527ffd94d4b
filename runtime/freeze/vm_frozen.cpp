// VM words to frozen values and back. Struct instances are matched across processes by type
// name and shape signature together: a struct thaws only as a type of exactly its shape.
//
// A collection thaws through Python (it becomes an object-table handle), with any struct
// inside it thawed as a VM instance and handed to Python as its proxy; a failure is reported,
// never turned into nil.
#include "runtime/freeze/vm_frozen.h"

#include <fmt/format.h>

#include <bit>

#include "runtime/freeze/freeze_messages.h"
#include "runtime/freeze/py_frozen.h"
#include "runtime/frames/native_scope.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/vm_context.h"

namespace velmor::freeze {

using engine::FrozenKind;
using engine::kMaxFrozenDepth;
using vm::PyError;
using vm::PyRef;
using vm::Tag;
using vm::Value;

namespace {

// Converts VM words to frozen values and back, so that scalars and structs are handled here while
// object-table handles and collections go through the Python conversion. Structs recurse over
// their fields with a depth count and need the current thread's registry in both directions.
// Freezing answers failure with an empty optional and no reason; thawing returns a text. Words
// created or cloned on the way are owned here and must be released on failure too.
constexpr uint64_t kNaNObjectBits = 0x7FF8000000000000ULL;

std::optional<FrozenValue> to_frozen(Value v, uint32_t depth);

std::optional<FrozenValue> struct_to_frozen(Value v, uint32_t depth) {
  structs::StructRegistry* registry = vm::current_struct_registry();
  if (!registry || depth >= kMaxFrozenDepth) return std::nullopt;
  auto snapshot = registry->instance_snapshot(v.index());
  if (!snapshot) return std::nullopt;
  auto descriptor = registry->struct_type_descriptor(snapshot->type_id);
  if (!descriptor) return std::nullopt;
  // Names and values are paired by position, so the shorter of the two lists sets the count; the
  // names are cut to it before the result is built.
  const size_t n = std::min(descriptor->field_names.size(), snapshot->fields.size());
  // Converting a field may run Python code; the words are held while it does.
  std::vector<Value> held;
  held.reserve(n);
  // Each clone is an own reference to a field's word. It keeps the word alive even if code run by
  // the conversion replaces that field in the instance.
  for (size_t i = 0; i < n; ++i) held.push_back(vm::clone_value(snapshot->fields[i]));
  std::vector<FrozenValue> values;
  values.reserve(n);
  bool ok = true;
  // A failure ends the loop rather than returning, so that the release below still reaches all the
  // held words.
  for (size_t i = 0; i < n && ok; ++i) {
    auto frozen = to_frozen(held[i], depth + 1);
    if (frozen) {
      values.push_back(std::move(*frozen));
    } else {
      ok = false;
    }
  }
  for (Value w : held) vm::release_value(registry, w);
  if (!ok) return std::nullopt;
  descriptor->field_names.resize(n);
  return FrozenValue::structure(std::move(descriptor->name), descriptor->shape_signature,
                                std::move(descriptor->field_names), std::move(values));
}

std::optional<FrozenValue> to_frozen(Value v, uint32_t depth) {
  if (v.is_float()) return FrozenValue::floating_bits(v.bits);
  switch (v.tag()) {
    case Tag::Int: return FrozenValue::integer(v.as_int());
    case Tag::Bool: return FrozenValue::boolean(v.as_bool());
    case Tag::Nil: return FrozenValue::none();
    case Tag::Handle: {
      // A handle with this bit set freezes as one fixed NaN, without looking into the object
      // table.
      if (v.bits & vm::kNaNHandleBit) return FrozenValue::floating_bits(kNaNObjectBits);
      PyRef object = vm::object_table_get(v.index());
      if (!object) {
        PyErr_Clear();
        return std::nullopt;
      }
      auto frozen = python_to_frozen(object.get());
      if (!frozen) return std::nullopt;  // the exception is dropped with its PyError
      return std::move(*frozen);
    }
    case Tag::Struct: return struct_to_frozen(v, depth);
    default: return std::nullopt;
  }
}

tl::expected<Value, std::string> to_vm(const FrozenValue& f, uint32_t depth);

// A Struct inside a collection: made as a VM instance, handed to Python as its proxy.
tl::expected<PyRef, PyError> struct_as_python(const FrozenValue& f) {
  auto word = frozen_to_vm_value(f);
  if (!word) {
    // The Python walk carries only Python exceptions, so the text becomes a TypeError here; to_vm
    // turns it into text again.
    vm::set_error_text(PyExc_TypeError, word.error());
    return tl::unexpected(PyError::fetch());
  }
  PyRef object = vm::to_pyobject(*word);
  // The word made above is owned by this function, so its reference is given up once the
  // conversion to Python is done.
  vm::release_value(*word);
  return object;
}

tl::expected<Value, std::string> struct_to_vm(const FrozenValue& f, uint32_t depth) {
  structs::StructRegistry* registry = vm::current_struct_registry();
  if (!registry) return tl::unexpected(fmt::format(msg::kNoStructRegistry, f.text));
  if (depth >= kMaxFrozenDepth) return tl::unexpected(fmt::format(msg::kThawTooDeep, kMaxFrozenDepth));
  auto type_id = registry->find_struct_type_by_signature(f.text, f.shape_signature);
  if (!type_id) return tl::unexpected(fmt::format(msg::kNoTypeOfThatShape, f.text));
  // Fields are matched by name, not position. If the value lists y, x and the type declares x, y,
  // the indices are 1, 0 and the first item goes into fields[1].
  auto indices = registry->field_indices_by_name(*type_id, f.field_names);
  const structs::StructType* type = registry->type(*type_id);
  if (!indices || !type) return tl::unexpected(fmt::format(msg::kNoTypeOfThatShape, f.text));
  // Starting from nil gives a field that the value does not mention a valid word.
  std::vector<Value> fields(type->fields.size(), vm::kNil);
  const size_t n = std::min(f.field_names.size(), f.items.size());
  for (size_t i = 0; i < n; ++i) {
    const auto& index = (*indices)[i];
    if (!index || *index >= fields.size()) continue;
    auto value = to_vm(f.items[i], depth + 1);
    if (!value) {
      // The fields thawed so far are owned here and no instance has taken them yet, so they are
      // released.
      registry->release_field_values(std::move(fields));
      return tl::unexpected(std::move(value.error()));
    }
    // After the swap `value` holds what the slot had before: nil, or the word of an earlier field
    // with the same name.
    std::swap(fields[*index], *value);
    vm::release_value(registry, *value);  // a field named twice keeps its last value
  }
  return registry->alloc_instance(*type_id, std::move(fields));
}

tl::expected<Value, std::string> to_vm(const FrozenValue& f, uint32_t depth) {
  switch (f.kind) {
    case FrozenKind::Int: return vm::value_from_int(f.int_value);
    case FrozenKind::Float:
      // Bits with the whole tagged mask set would be read as a tagged word, so such a NaN is
      // replaced by the canonical one and cannot pass for a handle or struct.
      if ((f.float_bits & word::kTaggedMask) == word::kTaggedMask) return Value{word::kCanonicalNaN};
      return Value{f.float_bits};
    case FrozenKind::Bool: return vm::value_from_bool(f.bool_value);
    case FrozenKind::None: return vm::kNil;
    case FrozenKind::Struct: return struct_to_vm(f, depth);
    default: break;
  }
  // Strings, bytes and collections arrive here. The struct handler is passed only if the value
  // contains a struct.
  auto object = frozen_to_python(f, engine::frozen_contains_struct(f) ? struct_as_python : nullptr);
  if (!object) return tl::unexpected(vm::pyerr_display(object.error()));
  auto value = vm::from_pyobject(std::move(*object));
  if (!value) return tl::unexpected(vm::pyerr_display(value.error()));
  return *value;
}

}  // namespace

std::optional<FrozenValue> vm_value_to_frozen(Value value) { return to_frozen(value, 0); }

tl::expected<Value, std::string> frozen_to_vm_value(const FrozenValue& value) { return to_vm(value, 0); }

std::optional<std::vector<std::pair<std::string, FrozenValue>>> frozen_named_values(const vm::NativeScope& scope) {
  std::vector<std::pair<std::string, FrozenValue>> out;
  for (auto& [name, value] : vm::scope_bindings(scope)) {
    auto frozen = vm_value_to_frozen(value);
    // One binding that cannot be frozen discards the whole list, so a caller never receives a
    // partial scope.
    if (!frozen) return std::nullopt;
    out.emplace_back(std::move(name), std::move(*frozen));
  }
  return out;
}

}  // namespace velmor::freeze
