/*
 * Turns a call on a struct type into a new instance on the caller's stack. Both entry points
 * refuse unknown types and types with open abstract members, arrange the arguments into one value
 * per field, and allocate the instance only after the checks have passed. finish_construction then
 * pushes the instance and, where there is code to run, starts a frame for `init`. The argument
 * values are owned here from the start, so a refusal must release each of them once, until
 * alloc_instance takes over the finished list.
 */
#include "runtime/user_types/struct_construction.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <unordered_map>
#include <utility>

#include "runtime/code/code_object_conversion.h"
#include "runtime/frames/argument_binding.h"
#include "runtime/frames/native_scope.h"
#include "runtime/frames/vm_function.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/py_call_helpers.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/vm/calls/call_messages.h"
#include "runtime/vm/calls/construction_messages.h"
#include "runtime/vm/calls/method_calls.h"
#include "runtime/vm/instructions/global_refresh.h"
#include "runtime/vm/instructions/type_checks.h"
#include "runtime/vm/vm_messages.h"

namespace velmor::vm {
namespace {

// The vector is cleared after the releases, so a second call on it releases nothing.
void drop_values(VM& vm, std::vector<Value>& values) {
  for (Value v : values) release_vm_value(vm, v);
  values.clear();
}

std::optional<VMError> abstract_instantiation_check(const structs::StructType& type) {
  if (type.abstract_members.empty()) return std::nullopt;
  std::vector<std::string> names;
  for (const structs::AbstractMember& m : type.abstract_members) names.push_back(fmt::format("'{}'", m.name));
  std::sort(names.begin(), names.end());
  return VMError::runtime_error(fmt::format(msg::kAbstractInstantiation, type.name, fmt::join(names, ", ")));
}

// Runs `init` of a new instance (which the caller passes with its one reference) in a frame
// whose result is dropped; the instance is pushed for the caller either way. On failure the
// instance has been released.
CallResult finish_construction(VM& vm, Frame& frame, Value instance, const PyRef& init) {
  structs::StructRegistry& registry = *vm.struct_registry;
  if (!init) {
    frame.stack.push_back(instance);
    return CallStep::Pushed;
  }
  auto code = frame_code_of(init.get());
  if (!code) {
    release_vm_value(vm, instance);
    return tl::unexpected(std::move(code.error()));
  }
  // Without frame code for `init` nothing is run, and the instance is handed over with its fields
  // as filled.
  if (!*code) {
    frame.stack.push_back(instance);
    return CallStep::Pushed;
  }
  // The instance needs two references, one for the caller's stack and one for local 0 of the init
  // frame. A frame without locals has no place for the second, so it is given back at once.
  registry.incref_instance(instance.index());
  frame.stack.push_back(instance);
  Frame init_frame = reuse_frame(vm.frame_pool, (*code)->first);
  if (!init_frame.locals.empty()) init_frame.locals[0] = instance;
  else release_vm_value(vm, instance);
  init_frame.closure = (*code)->second;
  init_frame.discard_result = 1;

  // The type that supplied `init`: the last of the order whose own `init` is this object.
  std::optional<std::string> owner;
  if (std::optional<uint32_t> type_id = registry.instance_type_id(instance.index())) {
    if (const structs::StructType* type = registry.type(*type_id)) {
      // There is no break because the last match counts. Inherited methods sit in a derived type's
      // table as the same object, so with the order C, B, A and an `init` written in A, all three
      // tables match and the owner ends as A.
      for (const std::string& name : type->mro) {
        std::optional<uint32_t> id = registry.type_id_by_name(name);
        const structs::StructType* t = id ? registry.type(*id) : nullptr;
        if (!t) continue;
        auto it = t->methods.find(std::string(msg::kInitMethod));
        if (it != t->methods.end() && it->second.get() == init.get()) owner = name;
      }
    }
  }
  if (auto prepared = prepare_super(vm, instance, owner, init_frame); !prepared) {
    // The frame gives back the reference in its locals; the one on the caller's stack is popped
    // and released by hand.
    release_frame(vm.frame_pool, std::move(init_frame), &registry);
    frame.stack.pop_back();
    release_vm_value(vm, instance);
    return tl::unexpected(std::move(prepared.error()));
  }
  return push_call_frame(vm, frame, std::move(init_frame));
}

}  // namespace

CallResult construct_struct(VM& vm, Frame& frame, uint32_t type_id, std::vector<Value> args) {
  structs::StructRegistry& registry = *vm.struct_registry;
  const structs::StructType* type = registry.type(type_id);
  if (!type) {
    drop_values(vm, args);
    return tl::unexpected(VMError::runtime_error(fmt::format(msg::kTypeNotInRegistry, type_id)));
  }
  if (std::optional<VMError> refused = abstract_instantiation_check(*type)) {
    drop_values(vm, args);
    return tl::unexpected(std::move(*refused));
  }
  // Read straight from the type's record: nothing below runs Python code before the instance
  // exists, so the record stays as it is.
  const std::vector<structs::StructField>& fields = type->fields;
  const std::size_t field_count = fields.size();
  // With fields a, b = 1 and c = 2, required_count is 1 and field_count is 3: no argument is
  // reported as 1 missing, four as too many. The subtraction in the first message runs only when
  // argc is smaller, so it cannot wrap.
  std::size_t required_count = 0;
  for (const structs::StructField& f : fields) required_count += f.has_default ? 0 : 1;
  const std::size_t argc = args.size();
  if (argc < required_count) {
    drop_values(vm, args);
    return tl::unexpected(VMError::type_error(fmt::format(msg::kMissingArguments, type->name, required_count - argc)));
  }
  if (argc > field_count) {
    drop_values(vm, args);
    return tl::unexpected(VMError::type_error(fmt::format(msg::kTooManyArguments, type->name, field_count, argc)));
  }
  args.reserve(field_count);
  // Defaults are cloned because the type keeps the originals for the next construction. One
  // argument for the fields above appends copies of 1 and 2.
  for (std::size_t i = argc; i < field_count; ++i) args.push_back(clone_value(fields[i].default_value));
  const bool checked = std::any_of(fields.begin(), fields.end(), [](const structs::StructField& f) {
    return f.check.kind != AnnotationKind::Unknown;
  });
  if (checked) {
    if (CheckResult result = check_struct_fields(vm, type_id, args); !result) {
      drop_values(vm, args);
      return tl::unexpected(std::move(result.error()));
    }
  }
  PyRef init;
  if (auto it = type->methods.find(std::string(msg::kInitMethod)); it != type->methods.end()) init = it->second.clone();
  const Value instance = registry.alloc_instance(type_id, std::move(args));
  return finish_construction(vm, frame, instance, init);
}

CallResult construct_struct_kw(VM& vm, Frame& frame, uint32_t type_id, std::vector<Value> positional,
                               PyObject* names, std::vector<Value> keywords) {
  structs::StructRegistry& registry = *vm.struct_registry;
  const structs::StructType* type = registry.type(type_id);
  // When this runs, each value must sit in just one of the three lists, otherwise it would be
  // released twice or not at all.
  auto fail = [&](VMError error, std::vector<Value>* values) -> CallResult {
    drop_values(vm, positional);
    drop_values(vm, keywords);
    if (values) drop_values(vm, *values);
    return tl::unexpected(std::move(error));
  };
  if (!type) return fail(VMError::runtime_error(fmt::format(msg::kTypeNotInRegistry, type_id)), nullptr);
  if (std::optional<VMError> refused = abstract_instantiation_check(*type)) return fail(std::move(*refused), nullptr);
  const std::string type_name = type->name;
  const std::size_t n = type->fields.size();
  if (positional.size() > n)
    return fail(VMError::type_error(fmt::format(msg::kTooManyArguments, type_name, n, positional.size())), nullptr);

  // `values` starts with the defaults, and `set` records the fields an argument has filled, so an
  // argument may replace a default but not another argument.
  std::vector<Value> values(n, kNil);
  std::vector<uint8_t> set(n, 0);
  for (std::size_t i = 0; i < n; ++i)
    if (type->fields[i].has_default) values[i] = clone_value(type->fields[i].default_value);
  const std::size_t npos = positional.size();
  for (std::size_t i = 0; i < npos; ++i) {
    release_vm_value(vm, values[i]);
    values[i] = positional[i];
    set[i] = 1;
  }
  // `values` owns the positional arguments now; left in this list as well, they would be released
  // twice by `fail`.
  positional.clear();
  for (std::size_t k = 0; k < keywords.size(); ++k) {
    PyObject* key = k < static_cast<std::size_t>(PyTuple_GET_SIZE(names)) ? PyTuple_GET_ITEM(names, k) : Py_None;
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8(key) : nullptr;
    if (!text) {
      // A key that is not a string has set no Python error, so one is made here; a failed UTF-8
      // conversion keeps the error it has set.
      if (!PyErr_Occurred())
        PyErr_Format(PyExc_TypeError, "'%s' object cannot be converted to 'str'", Py_TYPE(key)->tp_name);
      VMError error = python_error_to_vm_error(PyError::fetch());
      // The first k keyword values already belong to `values`. Failing at k = 2 takes entries 0
      // and 1 out, and `fail` releases entry 2 and the rest from `keywords`.
      keywords.erase(keywords.begin(), keywords.begin() + static_cast<std::ptrdiff_t>(k));
      return fail(std::move(error), &values);
    }
    std::size_t i = 0;
    while (i < n && type->fields[i].name != text) ++i;
    // A set flag means a positional argument or an earlier keyword filled the field. With fields a
    // and b, the arguments 1 and a=2 stop at i = 0; an unknown name ends with i == n.
    if (i == n || set[i]) {
      VMError error = VMError::type_error(i == n ? fmt::format(msg::kUnexpectedKeywordArgument, type_name, text)
                                                 : fmt::format(msg::kMultipleValuesForArgument, type_name, text));
      keywords.erase(keywords.begin(), keywords.begin() + static_cast<std::ptrdiff_t>(k));
      return fail(std::move(error), &values);
    }
    release_vm_value(vm, values[i]);
    values[i] = keywords[k];
    set[i] = 1;
  }
  keywords.clear();
  for (std::size_t i = npos; i < n; ++i)
    if (!type->fields[i].has_default && values[i] == kNil)
      return fail(VMError::type_error(fmt::format(msg::kMissingRequiredArgument, type_name, type->fields[i].name)),
                  &values);
  if (CheckResult checked = check_struct_fields(vm, type_id, values); !checked)
    return fail(std::move(checked.error()), &values);
  PyRef init = registry.find_method(type_id, msg::kInitMethod);
  const Value instance = registry.alloc_instance(type_id, std::move(values));
  return finish_construction(vm, frame, instance, init);
}

}  // namespace velmor::vm
