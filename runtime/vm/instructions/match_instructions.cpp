// Match instructions. The pattern is matched in place in the code's table: matching never
// changes a pattern, and the frame holds its code for the whole instruction, Python callbacks of
// the matcher included. Struct and enum names are resolved through the running frame: its
// locals (in the matcher), then the closure scope, the VM's globals and the host.
#include "runtime/vm/instructions/match_instructions.h"

#include <Python.h>
#include <fmt/format.h>

#include <array>
#include <optional>
#include <string>
#include <utility>

#include "core/vm/inline_cache.h"
#include "core/vm/instruction_args.h"
#include "core/vm/match_marks.h"
#include "runtime/enums/enum_variants.h"
#include "runtime/frames/native_scope.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/struct_type_object.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/value/globals.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/table_trace.h"
#include "runtime/vm/instructions/pattern_match.h"
#include "runtime/vm/instructions/unpack.h"

namespace velmor::vm {
namespace match_steps {

// What the matcher's name callbacks see of the running frame.
struct MatchScope {
  VM& vm;
  const Frame& frame;
  const host::HostHandle& host;
};

PyError vm_error_as_pyerr(VMError error) {
  vm_error_to_pyerr(std::move(error)).restore();
  return PyError::fetch();
}

// After the locals: the closure scope's own chain, the VM's globals, the scope with its
// non-native parents, the host.
tl::expected<std::optional<Value>, PyError> lookup_outer(void* context, std::string_view name) {
  const MatchScope& at = *static_cast<const MatchScope*>(context);
  const NativeScope* scope = at.frame.closure.get();
  if (scope)
    if (std::optional<Value> v = scope_lookup_native(*scope, name)) return v;
  if (auto it = at.vm.globals.find(name); it != at.vm.globals.end()) return clone_value(it->second);
  if (scope)
    if (std::optional<Value> v = scope_lookup(*scope, name)) return v;
  if (!at.host) return std::nullopt;
  host::HostResult<std::optional<Value>> found = at.host.get_global(name);
  if (!found) return tl::unexpected(vm_error_as_pyerr(std::move(found.error())));
  return *found;
}

bool is_bound(void* context, std::string_view name) {
  const MatchScope& at = *static_cast<const MatchScope*>(context);
  if (at.frame.closure && scope_contains(*at.frame.closure, name)) return true;
  if (at.vm.globals.find(name) != at.vm.globals.end()) return true;
  return at.host && at.host.has_global(name);
}

void release_all(structs::StructRegistry* registry, std::vector<Value>& values) {
  for (Value v : values) release_value(registry, v);
  values.clear();
}

void park(Frame& frame, Bindings&& bindings) {
  auto& parked = frame.rare().match_bindings.emplace();
  parked.reserve(bindings.size());
  for (const Binding& b : bindings) parked.emplace_back(b.slot, b.value);
}

Value pop_or_nil(OperandStack& stack) {
  if (stack.empty()) return kNil;
  Value v = stack.back();
  stack.pop_back();
  return v;
}

}  // namespace match_steps

void discard_match_bindings(Frame& frame, structs::StructRegistry* registry) {
  if (!frame.rare_state || !frame.rare_state->match_bindings) return;
  // Releasing a value may run Python code, but nothing of that reaches this frame's list.
  ParkedBindings& parked = frame.rare_state->match_bindings;
  for (const auto& [slot, v] : *parked) release_value(registry, v);
  parked.reset();
}

namespace {

// Every case match_pattern_instruction does not decide in place: the subject popped, the
// pattern matched by the full matcher, the result pushed. Out of line, so that the cases
// decided in place pay for none of its set-up.
[[gnu::noinline]] tl::expected<void, VMError> match_pattern_in_full(VM& vm, Frame& frame, const host::HostHandle& host,
                                                                    uint32_t pattern_index) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  Value subject = match_steps::pop_or_nil(frame.stack);
  if (frame.rare_state && frame.rare_state->match_bindings) discard_match_bindings(frame, registry);
  const CodeObject* code = frame.code.get();
  if (!code || pattern_index >= code->patterns.size()) {
    release_value(registry, subject);
    frame.stack.push_back(kNil);
    return {};
  }
  match_steps::MatchScope scope{vm, frame, host};
  PatternNames names{&code->slotmap, frame.locals, &scope, match_steps::lookup_outer, match_steps::is_bound};
  std::vector<Value> taken;
  MatchResult result = match_pattern_vm(code->patterns[pattern_index], subject, registry, names, taken);
  match_steps::release_all(registry, taken);
  release_value(registry, subject);
  if (!result) return tl::unexpected(pyerr_to_vm_error(std::move(result.error())));
  if (!*result) {
    frame.stack.push_back(kNil);
    return {};
  }
  match_steps::park(frame, std::move(**result));
  frame.stack.push_back(kTrue);
  return {};
}

}  // namespace

tl::expected<void, VMError> match_pattern_instruction(VM& vm, Frame& frame, const host::HostHandle& host,
                                                      uint32_t pattern_index) {
  OperandStack& stack = frame.stack;
  const CodeObject* code = frame.code.get();
  if (stack.empty() || !code || pattern_index >= code->patterns.size())
    return match_pattern_in_full(vm, frame, host, pattern_index);
  // Decided in place: the result takes the subject's place on the stack.
  structs::StructRegistry* registry = vm.struct_registry.get();
  if (frame.rare_state && frame.rare_state->match_bindings) discard_match_bindings(frame, registry);
  const Value subject = stack.back();
  const VMPattern& pattern = code->patterns[pattern_index];
  if (!value_detail::owns_reference(subject)) {
    // Nothing to convert, release or look up: words are compared, at most one name is bound.
    uint64_t slot = 0;
    if (std::optional<ImmediateMatch> quick = match_immediate(pattern, subject, slot)) {
      if (*quick == ImmediateMatch::No) {
        stack.back() = kNil;
        return {};
      }
      auto& parked = frame.rare().match_bindings.emplace();
      if (*quick == ImmediateMatch::Bound) parked.emplace_back(slot, subject);
      stack.back() = kTrue;
      return {};
    }
  }
  if (subject.is(Tag::Handle) && !table_trace_armed()) {
    // The subject's object read once, in place, for the patterns that need no Python.
    QuickBindings quick;
    PyObject* object = object_table().borrow(subject.index());
    std::optional<bool> decided;
    if (object) decided = match_builtin_object(pattern, object, quick);
    if (decided) {
      if (*decided) {
        auto& parked = frame.rare().match_bindings.emplace();
        if (quick.size != 0) {
          parked.reserve(quick.size);
          for (std::size_t i = 0; i < quick.size; ++i) parked.emplace_back(quick.items[i].slot, quick.items[i].value);
        }
      }
      stack.back() = *decided ? kTrue : kNil;
      release_value(registry, subject);
      return {};
    }
  }
  return match_pattern_in_full(vm, frame, host, pattern_index);
}

tl::expected<void, VMError> match_assign_instruction(VM& vm, Frame& frame, uint32_t pattern_index) {
  structs::StructRegistry* registry = vm.struct_registry.get();
  Value value = match_steps::pop_or_nil(frame.stack);
  discard_match_bindings(frame, registry);
  const CodeObject* code = frame.code.get();
  if (!code || pattern_index >= code->patterns.size()) {
    release_value(registry, value);
    return tl::unexpected(VMError::runtime_error(std::string(match_msg::kInvalidAssignIndex)));
  }
  std::vector<Value> taken;
  tl::expected<Bindings, VMError> result = unpack_assign_pattern(code->patterns[pattern_index], value, taken);
  match_steps::release_all(registry, taken);
  release_value(registry, value);
  if (!result) return tl::unexpected(std::move(result.error()));
  match_steps::park(frame, std::move(*result));
  frame.stack.push_back(kTrue);
  return {};
}

void bind_match_instruction(VM& vm, Frame& frame) {
  if (!frame.rare_state || !frame.rare_state->match_bindings) return;
  structs::StructRegistry* registry = vm.struct_registry.get();
  // The flag is an immediate for compiled code; a hand-built stack may hold anything there.
  if (const Value flag = match_steps::pop_or_nil(frame.stack); value_detail::owns_reference(flag))
    release_value(registry, flag);
  // Releasing an old local may run Python code, but nothing of that reaches this frame's
  // pending list; it is read in place.
  for (const auto& [slot, v] : *frame.rare_state->match_bindings) {
    if (slot >= frame.locals.size()) continue;
    Value old = frame.locals[slot];
    frame.locals[slot] = clone_value(v);
    release_value(registry, old);
  }
}

namespace {

// The subject of a run of arm heads, read once: its word, and for a handle its object and
// whether that is a builtin container or text (never equal to a number, a bool or nil).
struct HeadSubject {
  Value word;
  PyObject* object = nullptr;
  bool plain_builtin = false;
  bool owned = false;  // a handle or a registry instance, which the arm's PopTop releases
};

// What a struct pattern decided in place reads of the running frame.
struct StructScope {
  VM& vm;
  const Frame& frame;
};

// The shape signature of a value bound to a struct pattern's name, where that is one of the
// runtime's own type objects; none for anything else (the full matcher raises or asks Python).
std::optional<uint64_t> own_struct_type_signature(Value bound) {
  if (!bound.is(Tag::Handle)) return std::nullopt;
  PyObject* object = object_table().borrow(bound.index());
  if (!object || !Py_IS_TYPE(object, structs::velmor_struct_type_type_object())) return std::nullopt;
  return structs::as_struct_type_object(object)->signature;
}

// The signature a struct pattern's name resolves to, looked up as the full matcher does it
// (the frame's locals, the closure scope's own chain, the VM's globals) where that needs no
// Python; none when the name is found nowhere there or is bound to anything but a struct type,
// which the full matcher then looks further for or reports.
std::optional<uint64_t> struct_signature_in_place(const std::string& name, const StructScope& at) {
  const Frame& frame = at.frame;
  const SlotMap& slotmap = frame.code->slotmap;
  if (auto it = slotmap.find(name); it != slotmap.end() && it->second < frame.locals.size()) {
    const Value local = frame.locals[it->second];
    if (!local.is_nil() && local != kUnboundMarker) return own_struct_type_signature(local);
  }
  if (const NativeScope* scope = frame.closure.get()) {
    if (std::optional<Value> bound = scope_lookup_native(*scope, name)) {
      // A second reference to what the scope holds: dropping it frees nothing.
      const std::optional<uint64_t> signature = own_struct_type_signature(*bound);
      release_value(at.vm.struct_registry.get(), *bound);
      return signature;
    }
  }
  if (auto it = at.vm.globals.find(name); it != at.vm.globals.end()) return own_struct_type_signature(it->second);
  return std::nullopt;
}

// Where the name of an arm's struct pattern was last found, kept in the cache entry of the arm's
// MatchPatternVM (which adapts to nothing else): `flags` says where, `slot` is the name's local
// (kNotALocal: none), which the full lookup reads first and so is read first every time.
//   kNameInScope          the frame's closure scope's own bindings, while the scope shows the
//                         stamp `version` (a scope's stamp is never shown by another and moves
//                         with every binding stored there or name added): `key` is the
//                         signature found then;
//   kNameInGlobals        the VM's globals table, for a frame without closure scope, while the
//                         names epoch shows `kind` (its low half: no table has gained or lost a
//                         name, so the entry's place is `key`); the value there is read again,
//                         as a store replaces it in place;
//   kNameInGlobalsPast    the same, for a frame whose closure scope, one native scope without a
//                         native parent, lacked the name and still shows the stamp `version`.
constexpr uint16_t kNameInScope = 1;
constexpr uint16_t kNameInGlobals = 2;
constexpr uint16_t kNameInGlobalsPast = 3;
constexpr uint32_t kNotALocal = UINT32_MAX;

// struct_signature_in_place, remembering in `site` (when there is one) where the name was found.
std::optional<uint64_t> remembered_struct_signature(const std::string& name, const StructScope& at,
                                                    InlineCache* site) {
  if (!site) return struct_signature_in_place(name, at);
  const Frame& frame = at.frame;
  const NativeScope* scope = frame.closure.get();
  if (site->flags != 0) {
    if (site->slot != kNotALocal) {
      if (site->slot >= frame.locals.size()) [[unlikely]]
        return struct_signature_in_place(name, at);
      const Value local = frame.locals[site->slot];
      if (!local.is_nil() && local != kUnboundMarker) return own_struct_type_signature(local);
    }
    const bool held = site->flags == kNameInScope
                          ? scope && scope->stamp == site->version
                          : site->kind == static_cast<uint32_t>(host::current_names_epoch()) &&
                                (site->flags == kNameInGlobals ? !scope
                                                               : scope && scope->stamp == site->version &&
                                                                     scope->parent.kind != ScopeParentKind::Scope);
    if (held && site->flags == kNameInScope) return site->key;
    if (held) return own_struct_type_signature(*reinterpret_cast<const Value*>(static_cast<uintptr_t>(site->key)));
  }
  site->flags = 0;
  uint32_t local_slot = kNotALocal;
  const SlotMap& slotmap = frame.code->slotmap;
  if (auto it = slotmap.find(name); it != slotmap.end() && it->second < frame.locals.size()) {
    const Value local = frame.locals[it->second];
    if (!local.is_nil() && local != kUnboundMarker) return own_struct_type_signature(local);
    if (it->second >= kNotALocal) return struct_signature_in_place(name, at);
    local_slot = static_cast<uint32_t>(it->second);
  }
  if (scope) {
    ScopeHit hit;
    if (std::optional<Value> bound = scope_lookup_here(*scope, name, hit)) {
      const std::optional<uint64_t> signature = own_struct_type_signature(*bound);
      release_value(at.vm.struct_registry.get(), *bound);
      if (signature) {
        site->flags = kNameInScope;
        site->version = scope->stamp;
        site->key = *signature;
        site->slot = local_slot;
      }
      return signature;
    }
    if (scope->parent.kind == ScopeParentKind::Scope) return struct_signature_in_place(name, at);
  }
  auto it = at.vm.globals.find(name);
  if (it == at.vm.globals.end()) return std::nullopt;
  const std::optional<uint64_t> signature = own_struct_type_signature(it->second);
  if (signature) {
    site->flags = scope ? kNameInGlobalsPast : kNameInGlobals;
    site->version = scope ? scope->stamp : 0;
    site->kind = static_cast<uint32_t>(host::current_names_epoch());
    site->key = reinterpret_cast<uintptr_t>(&it->second);
    site->slot = local_slot;
  }
  return signature;
}

// A struct pattern without variant against an instance of the VM's registry or an immediate
// (no struct; an enum variant's word is one too): the full matcher's answer, with the fields'
// bindings in `out`; none where it would need Python or would fail.
// The fields' indices in the type a struct pattern last matched at an arm, kept in the entry of
// the DupTop after the arm's MatchPatternVM (which nothing else uses): the registry's key and
// types version, the type id, and one byte per field index, for patterns of at most
// kRememberedFields fields. While the three hold, the type's fields are those it had then.
constexpr std::size_t kRememberedFields = 4;
constexpr uint16_t kFieldsRemembered = 1;

bool remembered_fields(const InlineCache* fields, const structs::StructRegistry& registry, uint32_t type_id) {
  return fields && fields->flags == kFieldsRemembered && fields->kind == type_id && fields->key == registry.key() &&
         fields->version == registry.types_version();
}

void remember_fields(InlineCache* fields, const structs::StructRegistry& registry, uint32_t type_id,
                     const std::size_t* indices, std::size_t count) {
  if (!fields || count > kRememberedFields) return;
  uint32_t packed = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (indices[k] > 0xFF) return;
    packed |= static_cast<uint32_t>(indices[k]) << (8 * k);
  }
  fields->key = registry.key();
  fields->version = registry.types_version();
  fields->kind = type_id;
  fields->slot = packed;
  fields->flags = kFieldsRemembered;
}

[[gnu::noinline]] std::optional<bool> struct_in_place(const VMPattern& pattern, Value word, const StructScope& at,
                                                     InlineCache* site, QuickBindings& out) {
  if (pattern.variant) return std::nullopt;
  structs::StructRegistry* registry = at.vm.struct_registry.get();
  const bool instance = word.is(Tag::Struct);
  if (instance ? !registry
               : !(word.is_int() || word.is_float() || word.is_bool() || word.is_nil() || word.is(Tag::EnumVariant)))
    return std::nullopt;
  const std::optional<uint64_t> signature = remembered_struct_signature(pattern.name, at, site);
  if (!signature) return std::nullopt;
  if (!instance) return false;  // neither a registry instance nor a proxy
  const structs::InstanceSlot* slot = registry->live_slot(word.index());
  const structs::StructType* type = slot ? registry->type(slot->type_id) : nullptr;
  if (!type) return std::nullopt;
  if (type->shape_signature != *signature) return false;
  if (out.size + pattern.fields.size() > QuickBindings::kCapacity) return std::nullopt;
  // Every field found before any is bound: a missing one is no match with nothing to undo.
  std::array<std::size_t, QuickBindings::kCapacity> indices;
  InlineCache* const fields = site ? site + 1 : nullptr;
  if (remembered_fields(fields, *registry, slot->type_id)) {
    for (std::size_t k = 0; k < pattern.fields.size(); ++k) {
      indices[k] = (fields->slot >> (8 * k)) & 0xFF;
      if (indices[k] >= slot->fields.size()) return false;
    }
  } else {
    for (std::size_t k = 0; k < pattern.fields.size(); ++k) {
      const std::string& field = pattern.fields[k].first;
      std::size_t i = 0;
      while (i < type->field_names.size() && type->field_names[i] != field) ++i;
      if (i >= type->field_names.size() || i >= slot->fields.size()) return false;
      indices[k] = i;
    }
    remember_fields(fields, *registry, slot->type_id, indices.data(), pattern.fields.size());
  }
  for (std::size_t k = 0; k < pattern.fields.size(); ++k)
    out.items[out.size++] = {pattern.fields[k].second, clone_value(slot->fields[indices[k]])};
  return true;
}

// A struct pattern without variant against a Python object that is no struct proxy (a tuple, a
// str): no match, once its name resolves to a struct type as the full matcher resolves it; none
// where the full matcher must look (a variant's foreign objects, a proxy, a name it resolves or
// reports itself).
[[gnu::noinline]] std::optional<bool> struct_against_object(const VMPattern& pattern, PyObject* object,
                                                           const StructScope& at, InlineCache* site) {
  if (pattern.variant || structs::is_velmor_struct(object)) return std::nullopt;
  if (!remembered_struct_signature(pattern.name, at, site)) return std::nullopt;
  return false;
}

// Whether an enum pattern's name is known to be bound without asking Python, where the full
// matcher's is_bound looks first: the closure scope's chain (unless it reaches a Python dict),
// then the VM's globals. False leaves the answer to the full matcher (the host may have it).
bool enum_name_bound_in_place(const std::string& name, const StructScope& at) {
  if (const NativeScope* scope = at.frame.closure.get()) {
    for (const NativeScope* s = scope; s->parent.kind != ScopeParentKind::None; s = s->parent.scope.get()) {
      if (s->parent.kind == ScopeParentKind::Dict) return false;
      if (s->parent.kind != ScopeParentKind::Scope) break;
    }
    if (scope_contains(*scope, name)) return true;
  }
  return at.vm.globals.find(name) != at.vm.globals.end();
}

// An enum pattern against any subject: its variant's word or not, as the full matcher decides
// once the name is bound and the variant interned; none otherwise.
[[gnu::noinline]] std::optional<bool> enum_in_place(const VMPattern& pattern, Value word, const StructScope& at) {
  if (!enum_name_bound_in_place(pattern.name, at)) return std::nullopt;
  const std::optional<uint32_t> id = enum_pattern_id(pattern);
  if (!id) return std::nullopt;
  return word == enum_value(*id);
}

// An or-pattern of enum patterns, its alternatives in order as the full matcher tries them;
// none when one is not decided in place (nothing was bound or changed on the way).
[[gnu::noinline]] std::optional<bool> enum_alternatives_in_place(const VMPattern& pattern, Value word,
                                                                 const StructScope& at) {
  for (const VMPattern& alternative : pattern.items) {
    if (alternative.kind != PatternKind::Enum) return std::nullopt;
    const std::optional<bool> matched = enum_in_place(alternative, word, at);
    if (!matched || *matched) return matched;
  }
  return false;
}

// The subject against the pattern where the matcher needs no Python (the cases
// match_pattern_instruction decides in place, struct patterns over registry instances and
// immediates, enum patterns): true or false, with a match's bindings (owned) in `out`; none leaves the subject
// to the full matcher. The usual patterns of a word are decided here; the rest go to
// match_immediate and match_builtin_object.
std::optional<bool> decide_in_place(const VMPattern& pattern, const HeadSubject& subject, const StructScope& at,
                                    InlineCache* site, QuickBindings& out) {
  const Value word = subject.word;
  // A registry instance (a word without object that owns a reference) is decided against names,
  // wildcards, struct and enum patterns only.
  switch (pattern.kind) {
    case PatternKind::Wildcard:
      return true;
    case PatternKind::Capture:
      out.items[0] = {pattern.slot, clone_value(word)};
      out.size = 1;
      return true;
    case PatternKind::Literal: {
      const Value constant = pattern.literal.get();
      if (word.is_int() && constant.is_int()) return word == constant;  // one word per small integer
      if (subject.plain_builtin && (constant.is_int() || constant.is_float() || constant.is_bool() || constant.is_nil()))
        return false;
      break;
    }
    case PatternKind::Or: {
      if (!pattern.items.empty() && pattern.items.front().kind == PatternKind::Enum) [[unlikely]]
        return enum_alternatives_in_place(pattern, word, at);
      // Alternatives that are literals compared as above; any other leaves the whole pattern
      // to the general roads.
      bool decided = true;
      for (const VMPattern& alternative : pattern.items) {
        const Value constant = alternative.literal.get();
        if (alternative.kind == PatternKind::Literal && word.is_int() && constant.is_int()) {
          if (constant == word) return true;
        } else if (alternative.kind != PatternKind::Literal || !subject.plain_builtin ||
                   !(constant.is_int() || constant.is_float() || constant.is_bool() || constant.is_nil())) {
          decided = false;
          break;
        }
      }
      if (decided) return false;
      break;
    }
    case PatternKind::Tuple:
      // A sequence read from its object leaves nothing bound when it does not match.
      if (subject.object) return match_builtin_object(pattern, subject.object, out);
      if (!word.is(Tag::Struct)) return false;  // only objects and structs are sequences
      break;
    default:
      if (pattern.kind == PatternKind::Struct) [[unlikely]]
        return subject.object ? struct_against_object(pattern, subject.object, at, site)
                              : struct_in_place(pattern, word, at, site, out);
      if (pattern.kind == PatternKind::Enum) [[unlikely]]
        return enum_in_place(pattern, word, at);
      break;
  }
  if (!subject.object) {
    if (word.is(Tag::Struct)) return std::nullopt;
    uint64_t slot = 0;
    const std::optional<ImmediateMatch> quick = match_immediate(pattern, word, slot);
    if (!quick) return std::nullopt;
    if (*quick == ImmediateMatch::Bound) {
      out.items[0] = {slot, word};
      out.size = 1;
    }
    return *quick != ImmediateMatch::No;
  }
  std::optional<bool> decided = match_builtin_object(pattern, subject.object, out);
  if (decided && !*decided) {  // nothing is bound by a failed match; kept honest all the same
    for (std::size_t i = 0; i < out.size; ++i) drop_value(out.items[i].value);
    out.size = 0;
  }
  return decided;
}

// The truth of `l op r` for one of the six comparisons; false for any other instruction.
template <typename Number>
bool compare_as(OpCode op, Number l, Number r, bool& truth) {
  switch (op) {
    case OpCode::Lt: truth = l < r; return true;
    case OpCode::Le: truth = l <= r; return true;
    case OpCode::Gt: truth = l > r; return true;
    case OpCode::Ge: truth = l >= r; return true;
    case OpCode::Eq: truth = l == r; return true;
    case OpCode::Ne: truth = l != r; return true;
    default: return false;
  }
}

// The truth of a comparison of two exact strs, by code points as Python compares them (no
// Python code runs); false when an operand is anything else.
[[gnu::noinline]] bool compare_texts(OpCode op, Value left, Value right, bool& truth) {
  PyObject* l = object_table().borrow(left.index());
  PyObject* r = object_table().borrow(right.index());
  if (!l || !r || !PyUnicode_CheckExact(l) || !PyUnicode_CheckExact(r)) return false;
  const int order = PyUnicode_Compare(l, r);
  if (order == -1 && PyErr_Occurred()) [[unlikely]] {
    PyErr_Clear();  // the instructions meet the same failure and report it
    return false;
  }
  return compare_as<int>(op, order, 0, truth);
}

// The truth of a comparison of two small ints or floats, as the comparison instructions work
// it out inline (two small ints exactly, anything else with a float as doubles), or of two exact
// strs; false when an operand is anything else.
bool compare_operands(OpCode op, Value left, Value right, bool& truth) {
  if (left.is_int() && right.is_int()) return compare_as<int64_t>(op, left.as_int(), right.as_int(), truth);
  if (left.is(Tag::Handle) && right.is(Tag::Handle)) return compare_texts(op, left, right, truth);
  double l = 0, r = 0;
  if (left.is_float()) l = left.as_float();
  else if (left.is_int()) l = static_cast<double>(left.as_int());
  else return false;
  if (right.is_float()) r = right.as_float();
  else if (right.is_int()) r = static_cast<double>(right.as_int());
  else return false;
  return compare_as<double>(op, l, r, truth);
}

// The value a guard's operand load reads once the arm's bindings are stored: a local (the
// last binding of its slot, else what the slot holds) or a constant; nil for anything else.
[[gnu::always_inline]] inline Value guard_operand(const Frame& frame, const CodeObject& code, Instruction load,
                                                const QuickBindings& quick) {
  if (load.op == OpCode::LoadConst) return load.arg < code.constants.size() ? code.constants[load.arg].get() : kNil;
  if (load.op != OpCode::LoadLocal || load.arg >= frame.locals.size()) return kNil;
  for (std::size_t i = quick.size; i-- > 0;)
    if (quick.items[i].slot == load.arg) return quick.items[i].value;
  return frame.locals[load.arg];
}

// A guard that is one comparison of two loads (`n if n > 5`), decided before anything is
// stored: true or false, none when it is another guard or the operands are not two numbers
// (small ints or floats) or two exact strs. `at` is the arm's DupTop; the guard's end is marked
// at `at + 10`.
std::optional<bool> simple_guard(const Frame& frame, const Instruction* bytecode, std::size_t at,
                                 const QuickBindings& quick) {
  const CodeObject& code = *frame.code;
  if (at + 13 >= code.bytecode.size() || bytecode[at + 10].op != kMatchGuardEndOp ||
      code.bytecode[at + 10].arg == args::kPopBlockModuleLevel)
    return std::nullopt;
  // The stored instructions: the VM's copy may hold fused marks over the loads.
  const Instruction* stored = code.bytecode.data();
  const OpCode op = stored[at + 9].op;
  if (op != OpCode::Lt && op != OpCode::Le && op != OpCode::Gt && op != OpCode::Ge && op != OpCode::Eq &&
      op != OpCode::Ne)
    return std::nullopt;
  bool truth = false;
  if (!compare_operands(op, guard_operand(frame, code, stored[at + 7], quick),
                        guard_operand(frame, code, stored[at + 8], quick), truth))
    return std::nullopt;
  return truth;
}

// The bindings of a match the arm does not take, released (most are small ints: no call).
inline void release_quick(structs::StructRegistry* registry, const QuickBindings& quick) {
  for (std::size_t i = 0; i < quick.size; ++i)
    if (value_detail::owns_reference(quick.items[i].value)) release_value(registry, quick.items[i].value);
}

// BindMatch's store of one binding, taking over `value`.
inline void store_binding(Frame& frame, structs::StructRegistry* registry, uint64_t slot, Value value) {
  if (slot >= frame.locals.size()) [[unlikely]] {
    release_value(registry, value);
    return;
  }
  const Value old = frame.locals[slot];
  frame.locals[slot] = value;
  if (value_detail::owns_reference(old)) release_value(registry, old);
}

// The end of a matched arm's head: its last BindMatch (the instruction before `last`) stores the
// captures, the arm's PopTop drops the subject, and the run goes on at `last`.
[[gnu::always_inline]] inline void bind_and_drop_subject(Frame& frame, structs::StructRegistry* registry,
                                                         const QuickBindings& quick, const HeadSubject& subject,
                                                         std::size_t last, std::size_t& ip) {
  frame.ip = last - 1;
  for (std::size_t i = 0; i < quick.size; ++i) store_binding(frame, registry, quick.items[i].slot, quick.items[i].value);
  frame.ip = last;
  frame.stack.pop_back();
  if (subject.owned) release_value(registry, subject.word);
  ip = last;
}

// After an arm that did not match: the next arm's head runs in the same step while the poll stays
// out of reach (true, with `at` on it); otherwise the run goes on at `next`.
[[gnu::always_inline]] inline bool go_on_to_next_arm(const Instruction* bytecode, std::size_t next, uint64_t room,
                                                     uint32_t& ran, std::size_t& at, std::size_t& ip) {
  if (bytecode[next].op == kMatchHeadOp && ran + kMatchHeadMostRun <= room) {
    ran += 1;
    at = next;
    return true;
  }
  ip = next;
  return false;
}

}  // namespace

uint32_t match_head_step(VM& vm, Frame& frame, const Instruction* bytecode, std::size_t& ip, uint64_t room) {
  OperandStack& stack = frame.stack;
  if (stack.empty()) return 0;
  HeadSubject subject{stack.back()};
  subject.owned = value_detail::owns_reference(subject.word);
  if (subject.owned && !subject.word.is(Tag::Struct)) {
    if (!subject.word.is(Tag::Handle)) return 0;
    subject.object = object_table().borrow(subject.word.index());
    if (!subject.object) return 0;
    PyObject* object = subject.object;
    subject.plain_builtin = PyList_CheckExact(object) || PyTuple_CheckExact(object) || PyDict_CheckExact(object) ||
                            PyUnicode_CheckExact(object) || PyAnySet_CheckExact(object) || PyBytes_CheckExact(object);
  }
  structs::StructRegistry* registry = vm.struct_registry.get();
  const StructScope scope{vm, frame};
  // Read once: nothing a step runs changes the code's pattern table or the number of locals.
  const std::vector<VMPattern>& patterns = frame.code->patterns;
  const VMPattern* const pattern_table = patterns.data();
  const std::size_t pattern_count = patterns.size();
  const std::size_t local_count = frame.locals.size();
  InlineCache* const caches = frame.code->run_bytecode.caches();
  // The instructions stood for beyond the first mark; `at` is the DupTop of the arm at hand.
  uint32_t ran = 0;
  std::size_t at = ip - 1;
  // MatchPatternVM drops the bindings an earlier match parked before it looks at the subject.
  // Only the first arm can find any (a failed match parks nothing), and only an arm the step
  // decides drops them here.
  if (frame.rare_state && frame.rare_state->match_bindings) [[unlikely]] {
    const bool guarded = bytecode[at + 4].op == OpCode::DupTop;
    const uint32_t block = guarded ? bytecode[at + 5].arg : 0;
    if (bytecode[at + 1].arg >= pattern_count || (block & args::kPushBlockModuleLevel) != 0 || block > local_count)
      return 0;
    discard_match_bindings(frame, registry);
    if (subject.object) subject.object = object_table().borrow(subject.word.index());  // Python code may have run
    if (!subject.object && subject.word.is(Tag::Handle)) return 0;
  }
  for (;;) {
    const uint32_t pattern_index = bytecode[at + 1].arg;
    QuickBindings quick;
    std::optional<bool> matched;
    if (pattern_index < pattern_count) [[likely]]
      matched = decide_in_place(pattern_table[pattern_index], subject, scope, caches ? &caches[at + 1] : nullptr, quick);
    // A guarded arm's block is looked at only when the arm matched: an arm that does not match
    // runs the same whatever its block.
    const bool guarded = bytecode[at + 4].op == OpCode::DupTop;
    if (matched && *matched && guarded) [[unlikely]] {
      const uint32_t block = bytecode[at + 5].arg;
      if ((block & args::kPushBlockModuleLevel) != 0 || block > local_count) {
        release_quick(registry, quick);
        matched.reset();
      }
    }
    if (!matched) {
      if (ran == 0) return 0;
      // An arm after the first that needs the full matcher: its DupTop here, the rest one by one.
      stack.push_back(clone_value(subject.word));
      ip = at + 1;
      return ran;
    }
    if (!*matched) {
      // DupTop, MatchPatternVM, DupTop, JumpIfNone taken, PopTop; then the next arm's head in
      // the same step while the poll stays out of reach.
      ran += 4;
      if (go_on_to_next_arm(bytecode, bytecode[at + 3].arg + 1, room, ran, at, ip)) continue;
      return ran;
    }
    if (!guarded) {
      // DupTop, MatchPatternVM, DupTop, JumpIfNone, BindMatch, PopTop. Nothing is parked: no
      // other BindMatch reads these bindings.
      bind_and_drop_subject(frame, registry, quick, subject, at + 6, ip);
      return ran + 5;
    }
    if (ran + 14 <= room) {
      if (const std::optional<bool> guard = simple_guard(frame, bytecode, at, quick)) {
        // The whole arm head with its guard: the snapshot would give the locals back as they
        // were, so a guard that fails stores nothing and one that holds stores once.
        if (*guard) {
          // ... PushBlock, BindMatch, the guard, PopBlock, JumpIfFalse, BindMatch, PopTop.
          bind_and_drop_subject(frame, registry, quick, subject, at + 14, ip);
          return ran + 13;
        }
        // ... PopBlock, JumpIfFalse taken, PopTop, and the Jump past the arm's no-match PopTop.
        release_quick(registry, quick);
        ran += 12;
        std::size_t next = bytecode[at + 11].arg + 1;
        if (bytecode[next].op == OpCode::Jump && bytecode[next].arg > next) {
          ran += 1;
          next = bytecode[next].arg;
        }
        if (go_on_to_next_arm(bytecode, next, room, ran, at, ip)) continue;
        return ran;
      }
    }
    // DupTop, MatchPatternVM, DupTop, JumpIfNone, DupTop, PushBlock, BindMatch: the snapshot
    // before the bindings, which stay parked for the BindMatch after the guard.
    frame.ip = at + 6;
    if (const uint32_t block = bytecode[at + 5].arg; block == local_count) ++frame.bare_blocks;
    else frame_save_locals(frame, block);
    auto& parked = frame.rare().match_bindings.emplace();
    for (std::size_t i = 0; i < quick.size; ++i) parked.emplace_back(quick.items[i].slot, quick.items[i].value);
    stack.push_back(kTrue);
    frame.ip = at + 7;
    for (const auto& [slot, v] : parked) store_binding(frame, registry, slot, clone_value(v));
    ip = at + 7;
    return ran + 6;
  }
}

uint32_t match_guard_end_step(VM& vm, Frame& frame, const Instruction* bytecode, std::size_t& ip) {
  // The mark (a PopBlock) is at `at`.
  const std::size_t at = ip - 1;
  OperandStack& stack = frame.stack;
  if (bytecode[at].arg == args::kPopBlockModuleLevel || stack.size() < 2) return 0;
  const Value guard = stack.back();
  bool truth = false;
  if (guard.is_bool()) truth = guard.as_bool();
  else if (guard.is_int()) truth = guard.as_int() != 0;
  else return 0;
  structs::StructRegistry* registry = vm.struct_registry.get();
  // PopBlock, then JumpIfFalse pops the result (a word that owns nothing).
  if (frame.bare_blocks != 0) --frame.bare_blocks;
  else frame_restore_locals(frame, registry);
  stack.pop_back();
  if (!truth) {
    // The jump, and the PopTop at its target drops the match flag.
    const std::size_t target = bytecode[at + 1].arg;
    frame.ip = target + 1;
    const Value flag = stack.back();
    stack.pop_back();
    if (value_detail::owns_reference(flag)) release_value(registry, flag);
    ip = target + 1;
    return 2;
  }
  // BindMatch (it pops the flag), PopTop (the subject).
  frame.ip = at + 3;
  bind_match_instruction(vm, frame);
  frame.ip = at + 4;
  if (!stack.empty()) {
    const Value subject = stack.back();
    stack.pop_back();
    if (value_detail::owns_reference(subject)) release_value(registry, subject);
  }
  ip = at + 4;
  return 3;
}

VMError match_fail_error(const Frame& frame, uint32_t constant_index) {
  const CodeObject* code = frame.code.get();
  const std::size_t count = code ? code->constants.size() : 0;
  if (constant_index >= count)
    return VMError::runtime_error(fmt::format(match_msg::kMatchFailConstant, constant_index, count));
  PyRef text = to_pyobject(code->constants[constant_index].get());
  std::string message;
  if (text && PyUnicode_Check(text.get())) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(text.get(), &size)) message.assign(utf8, static_cast<std::size_t>(size));
  }
  if (PyErr_Occurred()) PyErr_Clear();
  return VMError::runtime_error(std::move(message));
}

}  // namespace velmor::vm
