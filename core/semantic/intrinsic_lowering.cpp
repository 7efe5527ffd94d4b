// Intrinsic lowering: one deep copy of the caller's tree, then a bottom-up rewrite of the copy
// that swaps matching calls for their Ops. The rewrite reaches exactly the children the pass
// walker visits (operands, call parts, collection and pattern elements, dict entries, slices,
// broadcasts), which are the places a call can stand.
#include "core/semantic/intrinsic_lowering.h"

#include <optional>
#include <string_view>

#include "core/semantic/ir_shapes.h"
#include "core/semantic/passes/map_ir_children.h"

namespace velmor::semantic {

using ir::IR;
using ir::IRKind;
using ir::IROpCode;

namespace {

// The intrinsic a call names, when its shape matches: typeof takes exactly one positional
// argument, the others none; none takes keyword arguments. Names compare case-sensitively.
std::optional<IROpCode> matching_intrinsic(const ir::CallNode& call) {
  if (!call.kwargs.empty()) return std::nullopt;
  const std::string* name = plain_name(call.func);
  if (name == nullptr) return std::nullopt;
  std::size_t argc = call.args.size();
  if (*name == "typeof" && argc == 1) return IROpCode::TypeOf;
  if (argc != 0) return std::nullopt;
  if (*name == "locals") return IROpCode::Locals;
  if (*name == "globals") return IROpCode::Globals;
  if (*name == "breakpoint") return IROpCode::Breakpoint;
  return std::nullopt;
}

[[gnu::noinline]] void lowering_rules(IR& node) {
  if (!node.is(IRKind::Call)) return;
  ir::CallNode& call = node.call();
  auto code = matching_intrinsic(call);
  if (!code) {
    call.tail = false;
    return;
  }
  ir::OpNode op;
  op.opcode = *code;
  if (*code == IROpCode::TypeOf) op.args.push_back(std::move(call.args[0]));
  op.start_byte = call.start_byte;
  op.end_byte = call.end_byte;
  node = ir::make_op(std::move(op));
}

}  // namespace

void lower_intrinsic_node(IR& node) { lowering_rules(node); }

IR lower_intrinsics(const IR& node) {
  return edit_bottom_up<lowering_rules, IRKind::Call>(ir::clone_ir(node));
}

IR lower_intrinsics(IR&& node) { return edit_bottom_up<lowering_rules, IRKind::Call>(std::move(node)); }

}  // namespace velmor::semantic
