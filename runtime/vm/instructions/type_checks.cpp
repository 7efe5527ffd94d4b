// Run-time type checks. The word is looked at first; a Python object is reached only for the
// kinds that need one (str, list, dict, containers, callables, proxies), and its items only for
// the element checks of container annotations. Messages are built on the failing path alone.
//
// Annotations nest (list[dict[str, list[int]]]); the element checks follow the annotation, not
// the data, so their depth is the annotation's, which is capped all the same.
#include "runtime/vm/instructions/type_checks.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "runtime/enums/enum_variant_object.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_registry_map.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/instructions/access_messages.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace check_detail {

// Deeper annotations than this match nothing (a check never recurses without bound).
inline constexpr unsigned kMaxAnnotationDepth = 200;

tl::unexpected<VMError> type_error(std::string text) { return tl::unexpected(VMError::type_error(std::move(text))); }

// A NaN travels as a handle word with this bit set, so `is_float()` alone misses it. Each float
// test in this file that works on a word pairs the two checks.
inline bool is_nan_handle(Value v) { return v.is(Tag::Handle) && (v.bits & kNaNHandleBit) != 0; }

// The object of a handle, borrowed while the caller holds the word; null for other words.
inline PyObject* handle_object(Value v) { return v.is(Tag::Handle) ? object_table().borrow(v.index()) : nullptr; }

// `kind` comes from an instruction argument or an annotation, so it is compared with the table
// size before indexing. A number past the table gets the generic value name instead of an
// out-of-bounds read.
std::string_view kind_name(uint32_t kind) {
  return kind < std::size(kBuiltinTypeNames) ? kBuiltinTypeNames[kind] : msg::kCoarseValue;
}

// The coarse name of CheckType's message.
std::string_view coarse_name(Value v) {
  // Small and big integers share one name, so a message never reveals which representation a value
  // had.
  if (v.is_int() || v.is(Tag::BigInt)) return msg::kCoarseInt;
  if (v.is_bool()) return msg::kCoarseBool;
  if (v.is_nil()) return msg::kCoarseNone;
  if (v.is_float() || is_nan_handle(v)) return msg::kCoarseFloat;
  if (PyObject* o = handle_object(v); o && PyUnicode_Check(o)) return msg::kCoarseStr;
  return msg::kCoarseValue;
}

// The nearest double of a big integer; none when it is beyond the largest double.
std::optional<double> bigint_to_double(Value v) {
  PyRef n = bigint_to_pyint(*v.as_bigint());
  const double d = PyLong_AsDouble(n.get());
  // PyLong_AsDouble returns -1.0 both for the integer -1 and on failure, so only the error
  // indicator tells them apart. An integer such as 10**400 raises OverflowError. It is cleared
  // here because a pending error would disturb later Python calls.
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return d;
}

// The flags are not exclusive. An object can set several, as True does with `int_` and `bool_`.
struct KindFlags {
  bool int_ = false, float_ = false, str = false, bool_ = false, none = false;
  bool list = false, set = false, dict = false, tuple = false;
};

// The `_Check` macros accept subclasses, so an OrderedDict counts as a dict and an IntEnum member
// as an int. The exact type comparison is enough for bool, which Python does not allow to be
// subclassed. A frozenset sets no flag, since PySet_Check covers only set and its subclasses.
KindFlags python_kind_flags(PyObject* o) {
  return {PyLong_Check(o) != 0, PyFloat_Check(o) != 0, PyUnicode_Check(o) != 0, Py_TYPE(o) == &PyBool_Type,
          o == Py_None,         PyList_Check(o) != 0,  PySet_Check(o) != 0,     PyDict_Check(o) != 0,
          PyTuple_Check(o) != 0};
}

// The builtin kinds on Python flags, with int accepting bool and float accepting int and bool.
bool flags_match_kind(const KindFlags& f, uint32_t kind) {
  // The widening goes one way: True matches int and float, and 3 matches float, but 1 does not
  // match bool and 3.0 does not match int. A number outside the enumeration reaches the final
  // return and matches nothing.
  switch (static_cast<BuiltinType>(kind)) {
    case BuiltinType::Int: return f.int_ || f.bool_;
    case BuiltinType::Float: return f.float_ || f.int_ || f.bool_;
    case BuiltinType::Str: return f.str;
    case BuiltinType::Bool: return f.bool_;
    case BuiltinType::None: return f.none;
    case BuiltinType::List: return f.list;
    case BuiltinType::Dict: return f.dict;
    case BuiltinType::Set: return f.set;
    case BuiltinType::Tuple: return f.tuple;
  }
  return false;
}

// "Shape.Circle" gives "Shape". Without a dot `find` returns npos and `substr` keeps the whole
// name, so callers need no separate case for plain struct names.
std::string_view prefix_before_dot(std::string_view s) { return s.substr(0, s.find('.')); }

bool contains_name(const std::vector<std::string>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The type's own name, its traits, its union (the name before the dot), or a base reached by
// walking the declared bases by name (each type visited once).
bool struct_type_is_named(const structs::StructRegistry& registry, const structs::StructType& type,
                          std::string_view name) {
  // Traits are compared for the starting type alone. The walk below compares only the names its
  // types list as bases.
  if (type.name == name || prefix_before_dot(type.name) == name || contains_name(type.traits, name)) return true;
  std::vector<const structs::StructType*> pending{&type};
  // Ids already queued are remembered so that a diamond or a cycle among the declared bases cannot
  // keep the walk going.
  std::vector<uint32_t> seen;
  while (!pending.empty()) {
    const structs::StructType* t = pending.back();
    pending.pop_back();
    for (const std::string& base : t->bases) {
      // The name is compared before the registry is asked, so a declared base matches even when
      // the registry holds no type of that name. Such a base only ends its branch of the walk.
      if (base == name) return true;
      std::optional<uint32_t> id = registry.type_id_by_name(base);
      if (!id || std::find(seen.begin(), seen.end(), *id) != seen.end()) continue;
      seen.push_back(*id);
      if (const structs::StructType* b = registry.type(*id)) pending.push_back(b);
    }
  }
  return false;
}

// The registry record of a proxy's type: its own instance's type while the proxy is anchored,
// else the type of the same name and shape in this VM.
const structs::StructType* proxy_struct_type(VM& vm, const structs::VelmorStructObject& proxy,
                                             std::shared_ptr<structs::StructRegistry>& keep) {
  // The result points into a registry, and `keep` holds the shared ownership that keeps it valid.
  // The caller must hold `keep` for as long as it uses the returned type. An instance that is no
  // longer live, or a registry that is gone, falls through to the lookup in this VM.
  if (proxy.slot && proxy.registry_id != 0) {
    keep = structs::find_struct_registry(proxy.registry_id);
    if (keep) {
      if (const structs::InstanceSlot* slot = keep->live_slot(*proxy.slot)) return keep->type(slot->type_id);
    }
  }
  keep = vm.struct_registry;
  if (!keep) return nullptr;
  // Both name and shape must agree. A type of the same name with different fields gives null
  // rather than a record that does not describe the proxy.
  std::optional<uint32_t> id = keep->find_struct_type_by_signature(proxy.table->type_name, proxy.shape_signature);
  return id ? keep->type(*id) : nullptr;
}

// The union-variant checks of a proxy's instance, when it is anchored to a live slot.
std::optional<std::vector<TypeAnnotation>> proxy_variant_checks(const structs::VelmorStructObject& proxy) {
  // Unlike `proxy_struct_type` there is no fallback to a type of the same name. Without a live
  // slot the result is none, and `generic` then settles for the name match. The checks are
  // returned by value, so they outlive the local hold on the registry.
  if (!proxy.slot || proxy.registry_id == 0) return std::nullopt;
  std::shared_ptr<structs::StructRegistry> registry = structs::find_struct_registry(proxy.registry_id);
  if (!registry) return std::nullopt;
  const structs::InstanceSlot* slot = registry->live_slot(*proxy.slot);
  if (!slot) return std::nullopt;
  return registry->union_variant_checks(slot->type_id);
}

// The class's bare name is compared, without its module, so classes of the same name in different
// modules are alike here. A name that cannot be read as UTF-8 counts as different, and the Python
// error is cleared so that it does not surface in a later call. `text` points into `name`, which
// must stay alive through the comparison.
bool type_is_named(PyTypeObject* type, std::string_view wanted) {
  PyRef name = PyRef::steal(PyType_GetName(type));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (!text) {
    PyErr_Clear();
    return false;
  }
  return std::string_view(text, static_cast<std::size_t>(size)) == wanted;
}

// An instance of the class of that name or of a subclass of it.
bool is_instance_of_class_named(PyObject* object, std::string_view class_name) {
  // The method resolution order contains the class itself, so the loop covers the exact class as
  // well as its bases. When it is not a tuple, only the object's own class can be compared.
  PyObject* mro = Py_TYPE(object)->tp_mro;
  if (!mro || !PyTuple_Check(mro)) return type_is_named(Py_TYPE(object), class_name);
  for (Py_ssize_t i = 0, n = PyTuple_GET_SIZE(mro); i < n; ++i)
    if (type_is_named(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i)), class_name)) return true;
  return false;
}

// Struct proxies and enum variants report the program's names, such as "Color.Red", instead of the
// Python class that wraps them. Other objects report their class name. The fallback is used when
// that name cannot be read, so building an error message never raises a second error.
std::string python_type_name_or(PyObject* object, std::string_view fallback) {
  if (structs::is_velmor_struct(object)) return structs::as_velmor_struct(object)->table->type_name;
  if (enums::is_enum_variant_object(object)) {
    const auto* variant = enums::as_enum_variant(object);
    return variant->enum_name + "." + variant->variant_name;
  }
  PyRef name = PyRef::steal(PyType_GetName(Py_TYPE(object)));
  Py_ssize_t size = 0;
  const char* text = name ? PyUnicode_AsUTF8AndSize(name.get(), &size) : nullptr;
  if (!text) {
    PyErr_Clear();
    return std::string(fallback);
  }
  return std::string(text, static_cast<std::size_t>(size));
}

CheckResult arity_check(const CodeObject& code, uint32_t arity) {
  // A nil entry in `defaults` counts as a parameter without a default. The arithmetic is signed so
  // that more defaults than parameters gives a negative number, which `max` raises to 0, instead
  // of wrapping around.
  int64_t with_default = 0;
  for (const auto& d : code.defaults)
    if (!d.get().is_nil()) ++with_default;
  const int64_t n = arity;
  int64_t minimum = 0;
  bool accepted = false;
  // With three parameters and one default the minimum is 2, so arities 2 and 3 pass while 1 and 4
  // fail. With a vararg at index 2 and one default the minimum is 1 and there is no upper limit.
  if (code.vararg_idx < 0) {
    const int64_t nargs = static_cast<int64_t>(code.nargs);
    minimum = std::max<int64_t>(nargs - with_default, 0);
    accepted = minimum <= n && n <= nargs;
  } else {
    minimum = std::max<int64_t>(code.vararg_idx - with_default, 0);
    accepted = n >= minimum;
  }
  if (accepted) return {};
  return type_error(fmt::format(msg::kCallableFunctionArity, arity, minimum));
}

// These three call each other: `python_matches` picks the check by annotation kind, and the
// container and generic checks come back to it for their items with the depth raised by one.
bool python_matches(VM& vm, PyObject* object, const TypeAnnotation& a, unsigned depth);
CheckResult composite(VM& vm, PyObject* object, const TypeAnnotation& a, unsigned depth);
CheckResult generic(VM& vm, PyObject* object, const TypeAnnotation& a, unsigned depth);

// Each element of an iterable against one annotation.
CheckResult elements_match(VM& vm, PyObject* iterable, const TypeAnnotation& element, const TypeAnnotation& whole,
                           unsigned depth) {
  // Sets are walked through an iterator because they have no access by index. Failing to obtain
  // the iterator is reported as the Python error it is, not as a wrong element.
  PyRef it = PyRef::steal(PyObject_GetIter(iterable));
  if (!it) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  while (PyRef item = PyRef::steal(PyIter_Next(it.get()))) {
    if (!python_matches(vm, item.get(), element, depth + 1))
      return type_error(fmt::format(msg::kWrongElement, format_type_annotation(whole)));
  }
  // PyIter_Next returns null both at the end and on an error, so the loop's end alone does not
  // prove that each element was seen.
  if (PyErr_Occurred()) return tl::unexpected(pyerr_to_vm_error(PyError::fetch()));
  return {};
}

CheckResult composite(VM& vm, PyObject* object, const TypeAnnotation& a, unsigned depth) {
  // The container's own kind is settled first, then its items. An annotation of another kind
  // passes untouched, and a container without usable arguments is checked for its kind alone.
  if (a.kind != AnnotationKind::Composite) return {};
  const KindFlags f = python_kind_flags(object);
  if (!flags_match_kind(f, a.number))
    return type_error(fmt::format(msg::kTypedParameterExpects, format_type_annotation(a), python_type_name(object)));
  switch (static_cast<BuiltinType>(a.number)) {
    case BuiltinType::List: {
      if (a.args.empty() || a.args[0].kind == AnnotationKind::Unknown || !PyList_Check(object)) return {};
      // The index is bounded by the size at the start and by the current size. Items appended
      // during the walk are not visited, and a list that shrinks is not read past its end.
      const Py_ssize_t start = PyList_GET_SIZE(object);
      for (Py_ssize_t i = 0; i < start && i < PyList_GET_SIZE(object); ++i) {
        PyRef item = PyRef::borrow(PyList_GET_ITEM(object, i));
        if (!python_matches(vm, item.get(), a.args[0], depth + 1))
          return type_error(fmt::format(msg::kWrongElement, format_type_annotation(a)));
      }
      return {};
    }
    case BuiltinType::Dict: {
      // The arguments are the key's annotation, then the value's. For dict[str, int] the entry
      // "a": "x" passes the key check and fails with the wrong-value message. An Unknown side is
      // skipped without stopping the check of the other.
      if (a.args.size() != 2 || !PyDict_Check(object)) return {};
      Py_ssize_t pos = 0;
      PyObject *key = nullptr, *value = nullptr;
      while (PyDict_Next(object, &pos, &key, &value)) {
        // PyDict_Next hands out borrowed references, so the pair is held while the nested checks
        // run.
        PyRef k = PyRef::borrow(key), v = PyRef::borrow(value);
        if (a.args[0].kind != AnnotationKind::Unknown && !python_matches(vm, k.get(), a.args[0], depth + 1))
          return type_error(fmt::format(msg::kWrongKey, format_type_annotation(a)));
        if (a.args[1].kind != AnnotationKind::Unknown && !python_matches(vm, v.get(), a.args[1], depth + 1))
          return type_error(fmt::format(msg::kWrongValue, format_type_annotation(a)));
      }
      return {};
    }
    case BuiltinType::Set:
      if (a.args.empty() || a.args[0].kind == AnnotationKind::Unknown || !PySet_Check(object)) return {};
      return elements_match(vm, object, a.args[0], a, depth);
    case BuiltinType::Tuple: {
      // There is one annotation per position, so the length has to agree before elements are
      // paired. For tuple[int, str] the value (1, "a", 2) fails on 3 against 2 without an element
      // being examined. No arguments means a tuple of whatever length.
      if (a.args.empty() || !PyTuple_Check(object)) return {};
      const Py_ssize_t n = PyTuple_GET_SIZE(object);
      if (static_cast<std::size_t>(n) != a.args.size())
        return type_error(fmt::format(msg::kWrongTupleLength, format_type_annotation(a), n));
      for (Py_ssize_t i = 0; i < n; ++i)
        if (!python_matches(vm, PyTuple_GET_ITEM(object, i), a.args[static_cast<std::size_t>(i)], depth + 1))
          return type_error(fmt::format(msg::kWrongElement, format_type_annotation(a)));
      return {};
    }
    // The remaining kinds have no items, and the flag test above has already decided them.
    default:
      return {};
  }
}

CheckResult generic(VM& vm, PyObject* object, const TypeAnnotation& a, unsigned depth) {
  if (a.kind != AnnotationKind::Generic) return {};
  if (!python_is_named_type(vm, object, a.name)) {
    // A name that nothing registers cannot be enforced, so the value passes. `check_nominal` and
    // the Named case of `python_matches` keep the same rule.
    if (!is_known_type_name(vm, a.name)) return {};
    return type_error(fmt::format(msg::kTypedParameterExpects, format_type_annotation(a), python_type_name(object)));
  }
  // Only struct proxies have payload fields to check. An enum variant that matched by name is
  // accepted here.
  if (!structs::is_velmor_struct(object)) return {};
  const auto& proxy = *structs::as_velmor_struct(object);
  std::optional<std::vector<TypeAnnotation>> checks = proxy_variant_checks(proxy);
  PyObject* fields = checks ? structs::proxy_field_values(proxy) : nullptr;
  if (!fields || !PyList_Check(fields)) return {};
  // The list is held for the whole loop because nested checks run while its items are read. Its
  // size is read again at each step, so a list shorter than the checks ends the loop early.
  PyRef values = PyRef::borrow(fields);
  for (std::size_t i = 0; i < checks->size() && static_cast<Py_ssize_t>(i) < PyList_GET_SIZE(values.get()); ++i) {
    const TypeAnnotation* field_check = &(*checks)[i];
    // A field typed by the type's parameter k is checked against the annotation's argument k.
    if (field_check->kind == AnnotationKind::TypeParam) {
      // A parameter the annotation gives no argument for stays unchecked. With the single argument
      // [int], a field typed by parameter 0 must be an int, while one typed by parameter 1 is
      // skipped.
      if (field_check->number >= a.args.size()) continue;
      field_check = &a.args[field_check->number];
    }
    const TypeAnnotation& check = *field_check;
    if (check.kind == AnnotationKind::Unknown) continue;
    PyRef item = PyRef::borrow(PyList_GET_ITEM(values.get(), static_cast<Py_ssize_t>(i)));
    if (!python_matches(vm, item.get(), check, depth + 1))
      return type_error(fmt::format(msg::kWrongPayloadField, format_type_annotation(a)));
  }
  return {};
}

bool python_matches(VM& vm, PyObject* object, const TypeAnnotation& a, unsigned depth) {
  // Too deep an annotation is an ordinary mismatch, so the caller reports it with its usual type
  // error.
  if (depth > kMaxAnnotationDepth) return false;
  switch (a.kind) {
    case AnnotationKind::Unknown:
      return true;
    case AnnotationKind::Named:
      return python_is_named_type(vm, object, a.name) || !is_known_type_name(vm, a.name);
    case AnnotationKind::Builtin:
      return flags_match_kind(python_kind_flags(object), a.number);
    case AnnotationKind::Union:
      // The first matching member decides, and an empty union matches nothing. A member naming an
      // unknown type matches every object, by the Named case above.
      for (const TypeAnnotation& m : a.args)
        if (python_matches(vm, object, m, depth + 1)) return true;
      return false;
    case AnnotationKind::Composite:
      // Only the outcome is kept and the inner message dropped. The caller builds its own, so the
      // error for a bad value deep inside list[dict[str, int]] names the whole outer annotation.
      return composite(vm, object, a, depth).has_value();
    case AnnotationKind::Generic:
      return generic(vm, object, a, depth).has_value();
    case AnnotationKind::Callable:
    case AnnotationKind::TypeParam:
      return check_python_callable(vm, object, a.number).has_value();
  }
  return false;
}

// What a union member can be told from the word and, for a handle, the object's type flags.
struct UnionFacts {
  bool str = false, list = false, dict = false, tuple = false, set = false, float_ = false, bool_ = false;
};

// The object is looked up once here, so testing many members costs no further handle lookups. For
// a word that is not a handle the container flags stay false.
UnionFacts union_facts(Value v) {
  UnionFacts facts;
  if (PyObject* o = handle_object(v)) {
    facts.str = PyUnicode_Check(o);
    facts.list = PyList_Check(o);
    facts.dict = PyDict_Check(o);
    facts.tuple = PyTuple_Check(o);
    facts.set = PySet_Check(o);
    facts.float_ = is_nan_handle(v);
  } else {
    facts.float_ = v.is_float();
    facts.bool_ = v.is_bool();
  }
  return facts;
}

bool builtin_member_matches(Value v, const UnionFacts& facts, uint32_t kind) {
  // A union converts nothing, so a big integer fits a float member without the range test that
  // `builtin_kind_accepts` makes. A bool counts as an integer and so fits int and float members
  // too.
  const bool integer = v.is_int() || v.is(Tag::BigInt) || v.is_bool();
  switch (static_cast<BuiltinType>(kind)) {
    case BuiltinType::Int: return integer;
    case BuiltinType::Float: return facts.float_ || integer;
    case BuiltinType::Bool: return v.is_bool();
    case BuiltinType::Str: return facts.str;
    case BuiltinType::List: return facts.list;
    case BuiltinType::Dict: return facts.dict;
    case BuiltinType::Set: return facts.set;
    case BuiltinType::Tuple: return facts.tuple;
    case BuiltinType::None: return v.is_nil();
  }
  return false;
}

// Whether check_builtin_kind would accept the value, without converting it.
bool builtin_kind_accepts(Value v, uint32_t kind) {
  switch (static_cast<BuiltinType>(kind)) {
    case BuiltinType::Int: return v.is_int() || v.is(Tag::BigInt) || v.is_bool();
    case BuiltinType::Float:
      // The trial conversion leaves the word alone. Only `check_builtin_kind` releases the big
      // integer.
      if (v.is(Tag::BigInt)) return bigint_to_double(v).has_value();
      return v.is_float() || is_nan_handle(v) || v.is_int() || v.is_bool();
    case BuiltinType::Str: {
      PyObject* o = handle_object(v);
      return o && PyUnicode_Check(o);
    }
    case BuiltinType::Bool: return v.is_bool();
    case BuiltinType::None: return v.is_nil();
    case BuiltinType::List: {
      PyObject* o = handle_object(v);
      return o && PyList_Check(o);
    }
    case BuiltinType::Dict: {
      PyObject* o = handle_object(v);
      return o && PyDict_Check(o);
    }
    default: return true;
  }
}

// The popped word is the caller's to push back or release. An empty stack gives nil, since
// `back()` on an empty container is undefined.
inline Value pop_or_nil(OperandStack& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

}  // namespace check_detail


// On success the returned word takes the place of `v`, which must not be used or released again.
// On failure `v` is untouched and remains the caller's.
tl::expected<Value, VMError> check_builtin_kind(Value v, uint32_t kind) {
  switch (static_cast<BuiltinType>(kind)) {
    case BuiltinType::Int:
      if (v.is_int() || v.is(Tag::BigInt)) return v;
      // True becomes the integer 1, so code after an int check does not meet a bool.
      if (v.is_bool()) return small_int(v.as_bool() ? 1 : 0);
      break;
    case BuiltinType::Float:
      if (v.is_float() || check_detail::is_nan_handle(v)) return v;
      if (v.is_int()) return value_from_float(static_cast<double>(v.as_int()));
      if (v.is_bool()) return value_from_float(v.as_bool() ? 1.0 : 0.0);
      if (v.is(Tag::BigInt)) {
        std::optional<double> d = check_detail::bigint_to_double(v);
        // The error returns before `drop_value`, so the caller still holds a valid big integer to
        // name in a message or release.
        if (!d) return check_detail::type_error(std::string(msg::kIntTooLargeForFloat));
        drop_value(v);
        return value_from_float(*d);
      }
      break;
    case BuiltinType::Str:
    case BuiltinType::Bool:
    case BuiltinType::None:
    case BuiltinType::List:
    case BuiltinType::Dict:
      if (check_detail::builtin_kind_accepts(v, kind)) return v;
      break;
    default:
      return v;
  }
  return check_detail::type_error(
      fmt::format(msg::kTypedParameterExpects, check_detail::kind_name(kind), check_detail::coarse_name(v)));
}

// This only answers yes or no. It neither converts nor releases `v`, and the messages of the
// checks it calls are discarded.
bool value_matches_annotation(VM& vm, Value v, const TypeAnnotation& a) {
  switch (a.kind) {
    case AnnotationKind::Unknown:
      return true;
    case AnnotationKind::Builtin:
      return check_detail::builtin_kind_accepts(v, a.number);
    case AnnotationKind::Named:
      return check_nominal(vm, v, a.name).has_value();
    case AnnotationKind::Union:
      return check_union(vm, v, a.args).has_value();
    case AnnotationKind::Composite: {
      // The view supplies the Python object for the word and must outlive the check that borrows
      // from it, hence the named local.
      PyObjectView view(v);
      return check_composite(vm, view.get(), a).has_value();
    }
    case AnnotationKind::Generic: {
      PyObjectView view(v);
      return check_generic(vm, view.get(), a).has_value();
    }
    case AnnotationKind::Callable:
    case AnnotationKind::TypeParam:
      return check_callable(vm, v, a.number).has_value();
  }
  return true;
}

CheckResult check_field_value(VM& vm, std::string_view struct_name, std::string_view field_name,
                              const TypeAnnotation& check, Value& value) {
  if (check.kind == AnnotationKind::Unknown) return {};
  // Testing comes before converting, so a rejected value is still the original when its type name
  // goes into the message.
  if (!value_matches_annotation(vm, value, check))
    return check_detail::type_error(fmt::format(msg::kFieldExpects, field_name, struct_name,
                                                format_type_annotation(check), value_type_name(vm, value)));
  // Only builtin annotations convert: an int 2 given to a float field is stored as 2.0. A field
  // annotated with a union keeps the value as it came.
  if (check.kind == AnnotationKind::Builtin)
    if (auto converted = check_builtin_kind(value, check.number)) value = *converted;
  return {};
}

CheckResult check_struct_fields(VM& vm, uint32_t type_id, std::span<Value> values) {
  const structs::StructType* type = vm.struct_registry ? vm.struct_registry->type(type_id) : nullptr;
  if (!type) return {};
  // Only positions that have both a value and a field are checked.
  const std::size_t n = std::min(values.size(), type->fields.size());
  for (std::size_t i = 0; i < n; ++i) {
    const TypeAnnotation& check = type->fields[i].check;
    if (check.kind == AnnotationKind::Unknown || value_matches_annotation(vm, values[i], check)) continue;
    return check_detail::type_error(fmt::format(msg::kFieldExpects, type->fields[i].name, type->name,
                                                format_type_annotation(check), value_type_name(vm, values[i])));
  }
  // Conversion waits until each field has passed. In a single pass a later failure would return
  // with earlier values already replaced and their big integers released, whereas now a failing
  // call leaves `values` as it found them.
  for (std::size_t i = 0; i < n; ++i) {
    const TypeAnnotation& check = type->fields[i].check;
    if (check.kind != AnnotationKind::Builtin) continue;
    if (auto converted = check_builtin_kind(values[i], check.number)) values[i] = *converted;
  }
  return {};
}

CheckResult check_nominal(VM& vm, Value v, std::string_view name) {
  // The value is tested before the name is looked up, so the registries and globals are searched
  // only when the value did not match.
  if (value_is_named_type(vm, v, name) || !is_known_type_name(vm, name)) return {};
  return check_detail::type_error(fmt::format(msg::kTypedParameterExpects, name, value_type_name(vm, v)));
}

CheckResult check_union(VM& vm, Value v, std::span<const TypeAnnotation> members) {
  const check_detail::UnionFacts facts = check_detail::union_facts(v);
  // The Python object is made on the first member that needs one and then shared. A union settled
  // by its builtin or named members never creates it here.
  std::optional<PyObjectView> view;
  auto object = [&] {
    if (!view) view.emplace(v);
    return view->get();
  };
  // An unknown name does not end the loop. The remaining members are still tried, and the name
  // only turns the final failure into acceptance.
  bool unknown_name_seen = false;
  for (const TypeAnnotation& m : members) {
    switch (m.kind) {
      case AnnotationKind::Builtin:
        if (check_detail::builtin_member_matches(v, facts, m.number)) return {};
        break;
      case AnnotationKind::Named:
        if (value_is_named_type(vm, v, m.name)) return {};
        if (!is_known_type_name(vm, m.name)) unknown_name_seen = true;
        break;
      case AnnotationKind::Composite:
        if (check_composite(vm, object(), m)) return {};
        break;
      case AnnotationKind::Generic:
        // The name is tested here because `generic` also succeeds for unknown names. Asking it
        // directly would hide the difference between a real match and a name that cannot be
        // enforced.
        if (!value_is_named_type(vm, v, m.name)) {
          if (!is_known_type_name(vm, m.name)) unknown_name_seen = true;
        } else if (check_generic(vm, object(), m)) {
          return {};
        }
        break;
      case AnnotationKind::Callable:
        // Every failure of a member check means only that this member does not fit, including the
        // runtime error for a bad function index.
        if (check_callable(vm, v, m.number)) return {};
        break;
      default:
        break;
    }
  }
  if (unknown_name_seen) return {};
  return check_detail::type_error(
      fmt::format(msg::kTypedParameterExpects, format_union_members(members), value_type_name(vm, v)));
}

CheckResult check_composite(VM& vm, PyObject* object, const TypeAnnotation& annotation) {
  return check_detail::composite(vm, object, annotation, 0);
}

CheckResult check_generic(VM& vm, PyObject* object, const TypeAnnotation& annotation) {
  return check_detail::generic(vm, object, annotation, 0);
}

CheckResult check_callable(VM& vm, Value v, uint32_t arity) {
  // The unbound marker is excluded before its index is used, because it stands for no entry of the
  // function table.
  if (v.is(Tag::Function) && v != kUnboundMarker) {
    const FunctionEntry* entry = vm.functions.find(v.index());
    // A function word without an entry or code is a broken reference rather than a wrong type, so
    // it gives a runtime error instead of a type error.
    if (!entry || !entry->code)
      return tl::unexpected(VMError::runtime_error(std::string(msg::kInvalidFunctionIndexBare)));
    return check_detail::arity_check(*entry->code, arity);
  }
  if (v.is(Tag::Closure)) {
    // A closure whose slot or code cannot be found is not rejected here. It goes on to the check
    // of its Python object.
    if (const FuncSlot* slot = closure_of(v); slot && slot->code) return check_detail::arity_check(*slot->code, arity);
  }
  PyObjectView view(v);
  return check_python_callable(vm, view.get(), arity);
}

CheckResult check_python_callable(VM&, PyObject* object, uint32_t arity) {
  if (is_vm_function(object)) {
    if (const VMFunctionObject* f = as_vm_function(object); f->code) return check_detail::arity_check(*f->code, arity);
  }
  // Only functions with VM code have their parameters counted. For other callables `arity` is used
  // solely in the message, so a builtin passes whatever number is asked for.
  if (PyCallable_Check(object)) return {};
  return check_detail::type_error(fmt::format(msg::kNotCallable, arity));
}

bool value_is_named_type(VM& vm, Value v, std::string_view name) {
  if (v.is(Tag::EnumVariant)) {
    // The interned symbol holds both parts, as in "Color.Red", and only "Color" is compared. An
    // index without a symbol matches no name.
    const std::string* symbol = vm.interned_names.name(v.index());
    return symbol && check_detail::prefix_before_dot(*symbol) == name;
  }
  if (v.is(Tag::Struct)) {
    structs::StructRegistry* registry = vm.struct_registry.get();
    // A struct word can refer to an instance that is no longer live. It then has no type and
    // matches no name.
    const structs::InstanceSlot* slot = registry ? registry->live_slot(v.index()) : nullptr;
    const structs::StructType* type = slot ? registry->type(slot->type_id) : nullptr;
    return type && check_detail::struct_type_is_named(*registry, *type, name);
  }
  PyObjectView view(v);
  return python_is_named_type(vm, view.get(), name);
}

bool python_is_named_type(VM& vm, PyObject* object, std::string_view name) {
  if (structs::is_velmor_struct(object)) {
    const auto& proxy = *structs::as_velmor_struct(object);
    // The proxy's own table answers for the type and its union without a registry, so these names
    // match even after the instance is gone. Traits and bases need the registry record.
    if (proxy.table->type_name == name || check_detail::prefix_before_dot(proxy.table->type_name) == name) return true;
    // Declared outside the call so that the registry stays alive while `type` is read below.
    std::shared_ptr<structs::StructRegistry> registry;
    const structs::StructType* type = check_detail::proxy_struct_type(vm, proxy, registry);
    return type && (check_detail::contains_name(type->traits, name) || check_detail::contains_name(type->mro, name) ||
                    check_detail::contains_name(type->bases, name));
  }
  if (enums::is_enum_variant_object(object)) return enums::as_enum_variant(object)->enum_name == name;
  return false;
}

bool python_matches_annotation(VM& vm, PyObject* object, const TypeAnnotation& annotation) {
  return check_detail::python_matches(vm, object, annotation, 0);
}

bool is_known_type_name(VM& vm, std::string_view name) {
  if (vm.struct_registry && vm.struct_registry->type_id_by_name(name)) return true;
  if (vm.enum_registry.find_registered_type(name) || vm.trait_registry.contains(name)) return true;
  // A union type may exist only as an object bound to a global, so that is the last place
  // searched. It is recognised by the name of its class or of a base class, and a global that is
  // not a handle cannot be one.
  auto it = vm.globals.find(name);
  if (it == vm.globals.end() || !it->second.is(Tag::Handle)) return false;
  return check_detail::is_instance_of_class_named(object_table().borrow(it->second.index()), msg::kUnionTypeClass);
}

std::string value_type_name(VM& vm, Value v) {
  if (v.is(Tag::EnumVariant)) {
    // A variant without an interned symbol falls through and is named by its Python object.
    if (const std::string* symbol = vm.interned_names.name(v.index())) return *symbol;
  }
  if (v.is(Tag::Struct)) {
    structs::StructRegistry* registry = vm.struct_registry.get();
    const structs::InstanceSlot* slot = registry ? registry->live_slot(v.index()) : nullptr;
    const structs::StructType* type = slot ? registry->type(slot->type_id) : nullptr;
    return type ? type->name : std::string(msg::kObjectTypeName);
  }
  PyObjectView view(v);
  return check_detail::python_type_name_or(view.get(), msg::kObjectTypeName);
}

std::string python_type_name(PyObject* object) { return check_detail::python_type_name_or(object, msg::kCoarseValue); }

CheckResult check_instruction(VM& vm, const CodeObject& code, OperandStack& stack, OpCode op, uint32_t arg) {
  // From here this function owns the word. Each path must push it back, push its converted
  // replacement, or release it, exactly once.
  Value v = check_detail::pop_or_nil(stack);
  // The default result is success, so an opcode without a case puts the value back unchanged.
  CheckResult result;
  switch (op) {
    case OpCode::CheckType: {
      // The kind sits in the low byte: an argument of 0x103 selects kind 3.
      tl::expected<Value, VMError> converted = check_builtin_kind(v, arg & 0xFF);
      if (converted) {
        // The converted word is pushed and the function returns at once. Falling through to the
        // push of `v` could put back a big integer that the conversion has already released.
        stack.push_back(*converted);
        return {};
      }
      // A failed conversion has not consumed `v`, so the common failure path below can release it.
      result = tl::unexpected(std::move(converted.error()));
      break;
    }
    case OpCode::CheckNominal:
      // This index is tested before `names` is read, and a bad one is a runtime error that leaves
      // through the same release as a failed check.
      if (arg >= code.names.size()) {
        result = tl::unexpected(VMError::runtime_error(fmt::format(msg::kInvalidNameIndex, arg, code.names.size())));
        break;
      }
      result = check_nominal(vm, v, code.names[arg]);
      break;
    // The three tables are checked against their instructions when the code object is built.
    case OpCode::CheckUnion:
      if (arg < code.union_members.size()) result = check_union(vm, v, code.union_members[arg]);
      break;
    case OpCode::CheckComposite:
      if (arg < code.composite_annotations.size()) {
        PyObjectView view(v);
        result = check_composite(vm, view.get(), code.composite_annotations[arg]);
      }
      break;
    case OpCode::CheckGeneric:
      if (arg < code.generic_annotations.size()) {
        PyObjectView view(v);
        result = check_generic(vm, view.get(), code.generic_annotations[arg]);
      }
      break;
    case OpCode::CheckCallable:
      result = check_callable(vm, v, arg);
      break;
    default:
      break;
  }
  // A failing check consumes the operand, so the stack is left without it when the error
  // propagates.
  if (!result) {
    release_vm_value(vm, v);
    return result;
  }
  stack.push_back(v);
  return {};
}

}  // namespace velmor::vm
