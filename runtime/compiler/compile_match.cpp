// Match, the compiled patterns of both node sources, and the patterns of destructuring
// assignments. Per case, with the subject S on the stack:
//   DupTop; MatchPatternVM p; DupTop; JumpIfNone → no-match
//   [guard: DupTop; PushBlock 0; BindMatch 0; guard; PopBlock 0; JumpIfFalse → guard-fail]
//   BindMatch 0; PopTop; body; Jump → end
//   no-match (and guard-fail): PopTop, then the next case
// and after the last case PopTop; MatchFail "No matching pattern"; end:.
#include <fmt/format.h>

#include "engine/compiler/compiler_messages.h"
#include "runtime/code/pattern_classes.h"
#include "runtime/compiler/compiler_messages.h"
#include "runtime/compiler/control_constructs.h"
#include "runtime/compiler/pattern_literals.h"
#include "runtime/ir/py_face_support.h"
#include "runtime/value/py_convert.h"

namespace velmor::compiler {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;
using vm::OpCode;
using vm::PatternClass;
using vm::PyRef;
using PatternResult = Read<std::optional<UnifiedPattern>>;

namespace match_detail {

inline constexpr const char* kUnsupportedMatchPattern = "unsupported match pattern";
inline constexpr const char* kCannotExtractName = "Cannot extract variable name from type: {}";

bool is_none_guard(const NodeRef& node) { return node.is_ir() ? node.ir().is(IRKind::None) : node.py() == Py_None; }

std::string py_type_label(PyObject* o) {
  std::string name = type_name(o);
  return name.empty() ? "?" : name;
}

Read<std::string> py_str(PyObject* o) {
  if (!PyUnicode_Check(o))
    return compile_error(PyExc_TypeError, fmt::format("'{}' object cannot be converted to 'str'", py_type_label(o)));
  auto text = ir::utf8_text(o);
  if (!text) return tl::unexpected(vm::PyError::fetch());
  return *text;
}

Read<std::vector<PyRef>> py_items(PyObject* o) {
  PyRef fast = PyRef::steal(PySequence_Fast(o, "expected a sequence"));
  if (!fast) return tl::unexpected(vm::PyError::fetch());
  std::vector<PyRef> out;
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i)
    out.push_back(PyRef::borrow(PySequence_Fast_GET_ITEM(fast.get(), i)));
  return out;
}

void declare_capture(UnifiedState& s, const std::string& name) {
  if (name == "_" || vm::has_local_name(s, name)) return;
  vm::declare_local(s, name);
}

Status declare_ir_captures(UnifiedState& s, const IR& root) {
  // In pattern order, with a work list: patterns may nest deeper than recursion should go.
  std::vector<const IR*> work{&root};
  while (!work.empty()) {
    const IR& node = *work.back();
    work.pop_back();
    switch (node.kind()) {
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        for (auto it = node.list().rbegin(); it != node.list().rend(); ++it) work.push_back(&*it);
        break;
      case IRKind::PatternVar: declare_capture(s, node.text()); break;
      case IRKind::PatternStruct:
        for (const std::string& field : node.pattern_struct().fields) declare_capture(s, field);
        break;
      default: break;
    }
  }
  return {};
}

Status declare_py_captures(UnifiedState& s, PyObject* object) {
  if (auto deep = check_nesting(s); !deep) return deep;
  UnifiedNesting level(s);
  auto tag = vm::pattern_tag_of(object);
  if (!tag) return {};
  auto contents = vm::pattern_contents(object);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  switch (*tag) {
    case PatternClass::Var: declare_capture(s, contents->name); return {};
    case PatternClass::Struct: {
      if (contents->object.get() == Py_None) return {};
      auto fields = py_items(contents->object.get());
      if (!fields) return tl::unexpected(std::move(fields.error()));
      for (const PyRef& field : *fields) {
        auto name = py_str(field.get());
        if (!name) return tl::unexpected(std::move(name.error()));
        declare_capture(s, *name);
      }
      return {};
    }
    case PatternClass::Or:
    case PatternClass::Tuple: {
      auto items = py_items(contents->object.get());
      if (!items) return tl::unexpected(std::move(items.error()));
      for (const PyRef& item : *items) {
        if (is_star_pair_node(NodeRef::of(item.clone()))) {
          PyObject* name = PyTuple_GET_ITEM(item.get(), 1);
          if (!PyUnicode_Check(name)) continue;
          auto text = py_str(name);
          if (!text) return tl::unexpected(std::move(text.error()));
          if (!text->empty()) declare_capture(s, *text);
          continue;
        }
        if (auto declared = declare_py_captures(s, item.get()); !declared) return declared;
      }
      return {};
    }
    default: return {};
  }
}

bool is_target_list(const NodeRef& node) {
  return node.is_ir() ? node.ir().is(IRKind::Tuple) : PyTuple_Check(node.py()) || PyList_Check(node.py());
}

}  // namespace match_detail

Read<std::string> target_name_of(PyObject* object) {
  using namespace match_detail;
  if (PyUnicode_Check(object)) return py_str(object);
  const std::string type = type_name(object);
  const char* attribute = type == "Lvalue" ? "value" : type == "Ref" ? "ident" : type == "Identifier" ? "name" : nullptr;
  if (!attribute) return compile_error(PyExc_TypeError, fmt::format(kCannotExtractName, py_type_label(object)));
  PyRef value = PyRef::steal(PyObject_GetAttrString(object, attribute));
  if (!value) return tl::unexpected(vm::PyError::fetch());
  return py_str(value.get());
}

Status declare_pattern_captures(UnifiedState& s, const NodeRef& pattern) {
  return pattern.is_ir() ? match_detail::declare_ir_captures(s, pattern.ir())
                         : match_detail::declare_py_captures(s, pattern.py());
}

PatternResult compile_pattern(UnifiedState& s, const IR& node) {
  using Result = std::optional<UnifiedPattern>;
  if (auto deep = check_nesting(s); !deep) return tl::unexpected(std::move(deep.error()));
  UnifiedNesting level(s);
  switch (node.kind()) {
    case IRKind::PatternLiteral:
    {
      auto value = literal_pattern_value(NodeRef::of(node.pattern_literal()));
      if (!value) return tl::unexpected(std::move(value.error()));
      return Result(UnifiedPattern::literal_of(std::move(*value)));
    }
    case IRKind::PatternVar:
      if (node.text() == "_") return Result(UnifiedPattern::wildcard());
      return Result(UnifiedPattern::capture(vm::declare_local(s, node.text())));
    case IRKind::PatternWildcard: return Result(UnifiedPattern::wildcard());
    case IRKind::PatternOr:
    case IRKind::PatternTuple: {
      std::vector<UnifiedPattern> items;
      for (const IR& item : node.list()) {
        if (node.is(IRKind::PatternTuple) && item.is(IRKind::Tuple) && item.list().size() == 2 &&
            item.list()[0].is(IRKind::String) && item.list()[1].is(IRKind::String) && item.list()[0].text() == "*") {
          const std::string& name = item.list()[1].text();
          const std::int64_t slot =
              name.empty() || name == "_" ? -1 : static_cast<std::int64_t>(vm::declare_local(s, name));
          items.push_back(UnifiedPattern::star(slot));
          continue;
        }
        auto inner = compile_pattern(s, item);
        if (!inner) return inner;
        if (!*inner) return Result();
        items.push_back(std::move(**inner));
      }
      return Result(node.is(IRKind::PatternOr) ? UnifiedPattern::or_of(std::move(items))
                                                : UnifiedPattern::tuple_of(std::move(items)));
    }
    case IRKind::PatternStruct: {
      const ir::PatternStructNode& p = node.pattern_struct();
      std::vector<std::pair<std::string, std::uint64_t>> fields;
      for (const std::string& field : p.fields) fields.emplace_back(field, vm::declare_local(s, field));
      return Result(UnifiedPattern::struct_of(p.name, std::move(fields), p.variant));
    }
    case IRKind::PatternEnum: {
      const ir::PatternEnumNode& p = node.pattern_enum();
      return Result(UnifiedPattern::enum_of(p.enum_name, p.variant_name));
    }
    default: return Result();
  }
}

PatternResult compile_py_pattern(UnifiedState& s, PyObject* object) {
  using namespace match_detail;
  using Result = std::optional<UnifiedPattern>;
  if (auto deep = check_nesting(s); !deep) return tl::unexpected(std::move(deep.error()));
  UnifiedNesting level(s);
  auto tag = vm::pattern_tag_of(object);
  if (!tag || *tag == PatternClass::Enum) return Result();
  auto contents = vm::pattern_contents(object);
  if (!contents) return tl::unexpected(std::move(contents.error()));
  switch (*tag) {
    case PatternClass::Wildcard: return Result(UnifiedPattern::wildcard());
    case PatternClass::Literal: {
      PyObject* value = contents->object.get();
      if (py_op_ident(value)) return Result();  // an expression, not a constant
      auto converted = vm::from_pyobject(value);
      if (!converted) return Result();
      return Result(UnifiedPattern::literal_of(OwnedValue::adopt(*converted)));
    }
    case PatternClass::Var:
      if (contents->name == "_") return Result(UnifiedPattern::wildcard());
      return Result(UnifiedPattern::capture(vm::declare_local(s, contents->name)));
    case PatternClass::Or:
    case PatternClass::Tuple: {
      auto items = py_items(contents->object.get());
      if (!items) return tl::unexpected(std::move(items.error()));
      std::vector<UnifiedPattern> out;
      for (const PyRef& item : *items) {
        if (*tag == PatternClass::Tuple && is_star_pair_node(NodeRef::of(item.clone()))) {
          PyObject* name = PyTuple_GET_ITEM(item.get(), 1);
          std::string text;
          if (PyUnicode_Check(name)) {
            auto read = py_str(name);
            if (!read) return tl::unexpected(std::move(read.error()));
            text = std::move(*read);
          }
          const std::int64_t slot =
              text.empty() || text == "_" ? -1 : static_cast<std::int64_t>(vm::declare_local(s, text));
          out.push_back(UnifiedPattern::star(slot));
          continue;
        }
        auto inner = compile_py_pattern(s, item.get());
        if (!inner) return inner;
        if (!*inner) return Result();
        out.push_back(std::move(**inner));
      }
      return Result(*tag == PatternClass::Or ? UnifiedPattern::or_of(std::move(out))
                                             : UnifiedPattern::tuple_of(std::move(out)));
    }
    case PatternClass::Struct: {
      std::vector<std::pair<std::string, std::uint64_t>> fields;
      if (contents->object.get() != Py_None) {
        auto items = py_items(contents->object.get());
        if (!items) return tl::unexpected(std::move(items.error()));
        for (const PyRef& item : *items) {
          auto name = py_str(item.get());
          if (!name) return tl::unexpected(std::move(name.error()));
          fields.emplace_back(*name, vm::declare_local(s, *name));
        }
      }
      return Result(UnifiedPattern::struct_of(contents->name, std::move(fields), contents->variant));
    }
    default: return Result();
  }
}

Status compile_match(UnifiedState& s, const std::vector<NodeRef>& operands) {
  using namespace match_detail;
  if (operands.size() < 2)
    return compile_error(PyExc_SyntaxError, fmt::format(engine::msg::kRequiresArgs, "match", 2, operands.size()));
  const NodeRef& cases_node = operands[1];
  // The capture names of every case get their slots before anything is emitted.
  if (!cases_node.is_ir()) {
    auto items = node_children(cases_node);
    if (!items) return tl::unexpected(std::move(items.error()));
    for (const NodeRef& item : *items) {
      PyRef pattern = PyRef::steal(PySequence_GetItem(item.py(), 0));
      if (!pattern) return tl::unexpected(vm::PyError::fetch());
      if (auto declared = declare_pattern_captures(s, NodeRef::of(std::move(pattern))); !declared) return declared;
    }
  } else if (cases_node.ir().is(IRKind::List) || cases_node.ir().is(IRKind::Tuple)) {
    for (const IR& entry : cases_node.ir().list())
      if (entry.is(IRKind::Tuple) && !entry.list().empty())
        if (auto declared = declare_pattern_captures(s, NodeRef::of(entry.list()[0])); !declared) return declared;
  }
  if (auto compiled = compile_node(s, operands[0]); !compiled) return compiled;
  // A match no case takes is reported where the subject is, not at the last case compiled.
  const std::uint32_t subject_position = s.current_position;
  auto cases = node_children(cases_node);
  if (!cases) return tl::unexpected(std::move(cases.error()));

  std::vector<std::uint64_t> to_end;
  for (const NodeRef& entry : *cases) {
    auto parts = node_children(entry);
    if (!parts) return tl::unexpected(std::move(parts.error()));
    if (parts->size() < 3) continue;
    const NodeRef& pattern_node = (*parts)[0];
    const NodeRef& guard = (*parts)[1];
    const bool guarded = !is_none_guard(guard);

    vm::emit(s, OpCode::DupTop, 0);
    auto pattern = pattern_node.is_ir() ? compile_pattern(s, pattern_node.ir()) : compile_py_pattern(s, pattern_node.py());
    if (!pattern) return tl::unexpected(std::move(pattern.error()));
    if (!*pattern) return compile_error(PyExc_RuntimeError, kUnsupportedMatchPattern);
    s.patterns.push_back(std::move(**pattern));
    vm::emit(s, OpCode::MatchPatternVM, static_cast<std::uint32_t>(s.patterns.size() - 1));
    vm::emit(s, OpCode::DupTop, 0);
    const std::uint64_t no_match = vm::emit(s, OpCode::JumpIfNone, 0);
    std::uint64_t guard_fail = 0;
    if (guarded) {
      vm::emit(s, OpCode::DupTop, 0);
      vm::emit(s, OpCode::PushBlock, 0);
      vm::emit(s, OpCode::BindMatch, 0);
      if (auto compiled = compile_node(s, guard); !compiled) return compiled;
      vm::emit(s, OpCode::PopBlock, 0);
      guard_fail = vm::emit(s, OpCode::JumpIfFalse, 0);
    }
    vm::emit(s, OpCode::BindMatch, 0);
    vm::emit(s, OpCode::PopTop, 0);
    if (auto compiled = compile_valued(s, (*parts)[2]); !compiled) return compiled;
    to_end.push_back(vm::emit(s, OpCode::Jump, 0));
    if (!guarded) {
      vm::patch_jump(s, no_match);
      vm::emit(s, OpCode::PopTop, 0);
    } else {
      vm::patch_jump(s, guard_fail);
      vm::emit(s, OpCode::PopTop, 0);
      const std::uint64_t to_next = vm::emit(s, OpCode::Jump, 0);
      vm::patch_jump(s, no_match);
      vm::emit(s, OpCode::PopTop, 0);
      vm::patch_jump(s, to_next);
    }
  }
  s.current_position = subject_position;
  vm::emit(s, OpCode::PopTop, 0);
  PyRef text = PyRef::steal(ir::new_text(engine::msg::kNoMatchingPattern));
  if (!text) return tl::unexpected(vm::PyError::fetch());
  vm::emit(s, OpCode::MatchFail, intern_py_constant(s, text.get()));
  for (std::uint64_t j : to_end) vm::patch_jump(s, j);
  return {};
}

PatternResult assign_target_pattern(UnifiedState& s, const NodeRef& target) {
  using Result = std::optional<UnifiedPattern>;
  if (auto deep = check_nesting(s); !deep) return tl::unexpected(std::move(deep.error()));
  UnifiedNesting level(s);
  if (!match_detail::is_target_list(target)) {
    if (target.is_ir()) {
      auto name = node_name(target);
      if (!name || target.ir().is(IRKind::List)) return Result();
      return Result(UnifiedPattern::capture(vm::declare_local(s, *name)));
    }
    auto name = target_name_of(target.py());
    if (!name) {
      PyErr_Clear();
      return Result();
    }
    return Result(UnifiedPattern::capture(vm::declare_local(s, *name)));
  }
  auto items = node_children(target);
  if (!items) return tl::unexpected(std::move(items.error()));
  std::vector<UnifiedPattern> out;
  for (const NodeRef& item : *items) {
    if (is_star_pair_node(item)) {
      auto second = node_child(item, 1);
      if (!second) return tl::unexpected(std::move(second.error()));
      std::string name;
      if (second->is_ir()) {
        name = node_name(*second).value_or(std::string());
      } else {
        auto read = target_name_of(second->py());
        if (!read) return tl::unexpected(std::move(read.error()));
        name = std::move(*read);
      }
      out.push_back(UnifiedPattern::star(static_cast<std::int64_t>(vm::declare_local(s, name))));
      continue;
    }
    auto inner = assign_target_pattern(s, item);
    if (!inner) return inner;
    if (!*inner) return Result();
    out.push_back(std::move(**inner));
  }
  return Result(UnifiedPattern::tuple_of(std::move(out)));
}

Status compile_destructuring(UnifiedState& s, const NodeRef& given_target, const NodeRef& value, bool value_unused) {
  auto target = unwrap_single_tuple(given_target);
  if (!target) return tl::unexpected(std::move(target.error()));
  auto pattern = assign_target_pattern(s, *target);
  if (!pattern) return tl::unexpected(std::move(pattern.error()));
  if (!*pattern) return compile_error(PyExc_RuntimeError, msg::kComplexAssignment);
  s.patterns.push_back(std::move(**pattern));
  const auto index = static_cast<std::uint32_t>(s.patterns.size() - 1);
  if (auto compiled = compile_valued(s, value); !compiled) return compiled;
  vm::emit(s, OpCode::DupTop, 0);
  vm::emit(s, OpCode::MatchAssignPatternVM, index);
  vm::emit(s, OpCode::BindMatch, 0);
  auto names = target_names(*target);
  if (!names) return tl::unexpected(std::move(names.error()));
  for (const std::string& name : *names) {
    auto slot = vm::find_live_slot(s, name);
    if (!slot) continue;
    if (s.depth != 0 && !s.scope_read_names.contains(name)) continue;
    vm::emit(s, OpCode::LoadLocal, vm::slot_arg(*slot));
    vm::emit(s, OpCode::StoreScope, vm::intern_name(s, name));
  }
  if (value_unused) vm::emit(s, OpCode::PopTop, 0);
  return {};
}

}  // namespace velmor::compiler
