// The pure compiler's readers of the assignment construct (construct_assignment.h), and the
// SetLocals operand rules.
#include "engine/compiler/assignment.h"

#include <algorithm>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <absl/container/inlined_vector.h>

#include "engine/compiler/compiler_messages.h"
#include "engine/compiler/construct_assignment.h"
#include "engine/compiler/ir_shapes.h"
#include "engine/compiler/pure_construct_ops.h"

namespace velmor::engine {

namespace assign_detail {

using ir::IRKind;

// The names of a target in order, nested tuples flattened; other nodes give none.
void collect_names(const ir::IR& target, TargetNames& out) {
  // Most targets are one name: no work list for them.
  if (auto name = shapes::name_text(target)) {
    out.push_back(*name);
    return;
  }
  // Held in place: nearly every other target is a short tuple of names (a single target is
  // one name in a tuple), and a work list of its own cost each of them an allocation.
  absl::InlinedVector<const ir::IR*, 8> work{&target};
  while (!work.empty()) {
    const ir::IR& node = *work.back();
    work.pop_back();
    if (auto name = shapes::name_text(node)) {
      out.push_back(*name);
    } else if (node.is(IRKind::Tuple)) {
      for (auto it = node.list().rbegin(); it != node.list().rend(); ++it) work.push_back(&*it);
    }
  }
}

// A target whose shape needs a pattern rather than a plain unpacking: one of its elements is a
// List, a star pair, or a non-empty tuple of names and tuples.
bool needs_pattern(const ir::IR& target) {
  for (const ir::IR& item : target.list()) {
    if (item.is(IRKind::List) || shapes::is_star_pair(item)) return true;
    if (item.is(IRKind::Tuple) && !item.list().empty()) {
      bool names_only = true;
      for (const ir::IR& inner : item.list())
        names_only = names_only && (inner.is(IRKind::Identifier) || inner.is(IRKind::Ref) || inner.is(IRKind::Tuple));
      if (names_only) return true;
    }
  }
  return false;
}

bool is_pure_lambda_call(const ir::IR& value) {
  if (!value.is(IRKind::Call)) return false;
  const ir::CallNode& call = value.call();
  return call.func.is(IRKind::Ref) && call.func.ref().name == "pure" && call.args.size() == 1 &&
         shapes::is_op(call.args[0], ir::IROpCode::OpLambda);
}

}  // namespace assign_detail

CompileStatus pure_compile_set_locals(PureCompiler& c, const ir::OpNode& op) {
  using ir::IRKind;
  // Values, the unpack flag and the target.
  std::span<const ir::IR> values(op.args);
  bool unpack = false;
  if (values.size() >= 3 && values.back().is(IRKind::Bool)) {
    unpack = values.back().bool_value();
    values = values.first(values.size() - 1);
  }
  const ir::IR* target = nullptr;
  if (auto names = op.kwargs.find("names"); names != op.kwargs.end()) {
    target = &names->second;
  } else if (values.size() >= 2 && values[0].is(IRKind::Tuple)) {
    target = &values[0];
    values = values.subspan(1);
  }
  return constructs::compile_assignment(c, target, values, unpack);
}

const ir::IR& assign_pattern_target(const ir::IR& target) {
  if (target.is(ir::IRKind::Tuple) && target.list().size() == 1 && target.list()[0].is(ir::IRKind::Tuple))
    return target.list()[0];
  return target;
}

bool assign_needs_pattern(const ir::IR& target) {
  const ir::IR& t = assign_pattern_target(target);
  return t.is(ir::IRKind::Tuple) && assign_detail::needs_pattern(t);
}

TargetNames assign_target_names(const ir::IR& target) {
  TargetNames names;
  assign_detail::collect_names(target, names);
  return names;
}

bool is_pure_lambda_call(const ir::IR& value) { return assign_detail::is_pure_lambda_call(value); }

void patch_block_closures(PureCompiler& c, std::string_view name) { vm::patch_block_closures(c.state(), name); }

}  // namespace velmor::engine
