// The compiled patterns of match cases and of destructuring assignments, written once for both
// compilers (construct_ops.h). A pattern is data in the code's pattern table, never code: a
// literal pattern holds a constant fixed at compile time, and every name a pattern binds gets
// its local slot here, as the pattern is compiled.
//
// Case patterns are IR pattern nodes in both compilers; a reader may also hand over nodes of its
// own kind (ir_node gives none for them), which it compiles itself (compile_foreign_pattern).
// Assignment targets are read through the reader alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/vm/compiler_core.h"
#include "engine/compiler/construct_ops.h"

namespace velmor::engine::constructs {

template <class C>
using PatternOf = typename std::remove_reference_t<decltype(Ops<C>::state(std::declval<C&>()))>::Pattern;
template <class C>
using PatternResultOf = ResultOf<C, std::optional<PatternOf<C>>>;

// The slot of a star element of a case pattern: none (-1) for the names "" and "_".
template <class State>
int64_t case_star_slot(State& s, const std::string& name) {
  return name.empty() || name == "_" ? -1 : static_cast<int64_t>(vm::declare_local(s, name));
}

// A capture of a case pattern gets its slot before the subject is compiled, unless a local of
// that name (dead or not) already exists; "_" binds nothing.
template <class State>
void declare_case_capture(State& s, const std::string& name) {
  if (name == "_" || vm::has_local_name(s, name)) return;
  vm::declare_local(s, name);
}

// The captures of one IR case pattern: variables and struct fields, in pattern order (star
// elements are declared when the pattern itself is compiled).
template <class State>
void declare_ir_captures(State& s, const ir::IR& root) {
  // A work list: patterns may nest deeper than recursion should go.
  std::vector<const ir::IR*> work{&root};
  while (!work.empty()) {
    const ir::IR& node = *work.back();
    work.pop_back();
    switch (node.kind()) {
      case ir::IRKind::PatternOr:
      case ir::IRKind::PatternTuple:
        for (auto it = node.list().rbegin(); it != node.list().rend(); ++it) work.push_back(&*it);
        break;
      case ir::IRKind::PatternVar:
        declare_case_capture(s, node.text());
        break;
      case ir::IRKind::PatternStruct:
        for (const std::string& field : node.pattern_struct().fields) declare_case_capture(s, field);
        break;
      default:
        break;
    }
  }
}

// The captures of every case of an IR case list (a List or Tuple of [pattern, guard, body]
// tuples); any other node declares nothing.
template <class State>
void declare_ir_case_captures(State& s, const ir::IR& cases) {
  if (!cases.is(ir::IRKind::List) && !cases.is(ir::IRKind::Tuple)) return;
  for (const ir::IR& entry : cases.list())
    if (entry.is(ir::IRKind::Tuple) && !entry.list().empty()) declare_ir_captures(s, entry.list()[0]);
}

// An IR case pattern; none for a node that is no pattern the VM matches.
template <class C>
PatternResultOf<C> compile_ir_pattern(C& c, const ir::IR& node) {
  using Pattern = PatternOf<C>;
  using Result = std::optional<Pattern>;
  if (auto r = Ops<C>::check_nesting(c); !r) return pass(std::move(r.error()));
  typename Ops<C>::Nesting level(c);
  auto& s = Ops<C>::state(c);
  switch (node.kind()) {
    case ir::IRKind::PatternLiteral: {
      auto value = Ops<C>::literal_pattern_value(node.pattern_literal());
      if (!value) return pass(std::move(value.error()));
      return Result(Pattern::literal_of(std::move(*value)));
    }
    case ir::IRKind::PatternVar:
      if (node.text() == "_") return Result(Pattern::wildcard());
      return Result(Pattern::capture(vm::declare_local(s, node.text())));
    case ir::IRKind::PatternWildcard:
      return Result(Pattern::wildcard());
    case ir::IRKind::PatternOr:
    case ir::IRKind::PatternTuple: {
      const bool is_tuple = node.is(ir::IRKind::PatternTuple);
      std::vector<Pattern> items;
      items.reserve(node.list().size());
      for (const ir::IR& item : node.list()) {
        // ("*", name) in a tuple pattern: the rest of the sequence.
        if (is_tuple && item.is(ir::IRKind::Tuple) && item.list().size() == 2 && item.list()[0].is(ir::IRKind::String) &&
            item.list()[1].is(ir::IRKind::String) && item.list()[0].text() == "*") {
          items.push_back(Pattern::star(case_star_slot(s, item.list()[1].text())));
          continue;
        }
        auto inner = compile_ir_pattern(c, item);
        if (!inner) return inner;
        if (!*inner) return Result();
        items.push_back(std::move(**inner));
      }
      return Result(is_tuple ? Pattern::tuple_of(std::move(items)) : Pattern::or_of(std::move(items)));
    }
    case ir::IRKind::PatternStruct: {
      // Every field gets a slot, "_" included.
      const ir::PatternStructNode& p = node.pattern_struct();
      std::vector<std::pair<std::string, uint64_t>> fields;
      fields.reserve(p.fields.size());
      for (const std::string& field : p.fields) fields.emplace_back(field, vm::declare_local(s, field));
      return Result(Pattern::struct_of(p.name, std::move(fields), p.variant));
    }
    case ir::IRKind::PatternEnum: {
      const ir::PatternEnumNode& p = node.pattern_enum();
      return Result(Pattern::enum_of(p.enum_name, p.variant_name));
    }
    default:
      return Result();
  }
}

// A case pattern of either kind the reader hands over.
template <class C>
PatternResultOf<C> compile_case_pattern(C& c, const NodeOf<C>& node) {
  if (const ir::IR* ir_node = Ops<C>::ir_node(node)) return compile_ir_pattern(c, *ir_node);
  return Ops<C>::compile_foreign_pattern(c, node);
}

// The pattern of a destructuring target: a name is a capture, a target sequence a tuple pattern
// whose star elements take the rest (the names "" and "_" get ordinary slots here, unlike in
// case patterns). Anything else gives none, and so does the whole target then.
template <class C>
PatternResultOf<C> compile_assign_pattern(C& c, const NodeOf<C>& target) {
  using Pattern = PatternOf<C>;
  using Result = std::optional<Pattern>;
  if (auto r = Ops<C>::check_nesting(c); !r) return pass(std::move(r.error()));
  typename Ops<C>::Nesting level(c);
  auto& s = Ops<C>::state(c);
  if (!Ops<C>::is_target_sequence(target)) {
    auto name = Ops<C>::assign_capture_name(target);
    if (!name) return Result();
    return Result(Pattern::capture(vm::declare_local(s, *name)));
  }
  auto items = Ops<C>::target_items(target);
  if (!items) return pass(std::move(items.error()));
  std::vector<Pattern> out;
  out.reserve((*items)->size());
  for (const auto& element : **items) {
    const auto& item = node_of(element);
    if (Ops<C>::is_star_pair(item)) {
      auto name = Ops<C>::star_target_name(item);
      if (!name) return pass(std::move(name.error()));
      out.push_back(Pattern::star(static_cast<int64_t>(vm::declare_local(s, *name))));
      continue;
    }
    auto inner = compile_assign_pattern(c, item);
    if (!inner) return inner;
    if (!*inner) return Result();
    out.push_back(std::move(**inner));
  }
  return Result(Pattern::tuple_of(std::move(out)));
}

}  // namespace velmor::engine::constructs
