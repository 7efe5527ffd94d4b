/*
 * Checks a code record against its own tables and reports the first thing wrong with it as text.
 * The walk starts with the layout (local count, parameters, slot map, patterns), goes through the
 * instructions one at a time and ends with the stack depth analysis. The order matters: slots are
 * compared with a local count that has already been bounded, and the depth analysis runs only once
 * indexes and jump targets have passed. The caller's choice of check splits the instructions into
 * two groups, so annotation operands can be checked apart from the rest.
 */
#include "runtime/code/code_validation.h"

#include <fmt/format.h>

#include <span>
#include <string_view>

#include "core/vm/instruction_args.h"
#include "core/vm/opcode.h"
#include "core/vm/stack_depth.h"
#include "core/vm/type_annotation.h"
#include "runtime/code/frame_messages.h"
#include "runtime/code/py_integer.h"
#include "runtime/code/vm_pattern.h"
#include "runtime/value/py_convert.h"

namespace velmor::vm {
namespace code_validation_impl {

std::string operand_error(std::size_t at, OpCode op, uint64_t value, std::string_view table, std::size_t size) {
  return fmt::format(msg::kBadOperand, at, opcode_name(op), value, table, size);
}

std::optional<std::string> check_index(std::size_t at, OpCode op, uint64_t value, std::string_view table,
                                       std::size_t size) {
  // The size itself is already refused: with 4 names, operand 3 passes and operand 4 does not. An
  // empty table refuses every operand.
  if (value < size) return std::nullopt;
  return operand_error(at, op, value, table, size);
}

bool is_annotation_op(OpCode op) {
  return op == OpCode::CheckUnion || op == OpCode::CheckComposite || op == OpCode::CheckGeneric;
}

std::optional<std::string> check_annotation_operand(const CodeObject& c, std::size_t at, const Instruction& ins) {
  switch (ins.op) {
    case OpCode::CheckUnion: return check_index(at, ins.op, ins.arg, msg::kTableUnions, c.union_members.size());
    case OpCode::CheckComposite:
      return check_index(at, ins.op, ins.arg, msg::kTableComposites, c.composite_annotations.size());
    case OpCode::CheckGeneric:
      return check_index(at, ins.op, ins.arg, msg::kTableGenerics, c.generic_annotations.size());
    default: return std::nullopt;
  }
}

std::optional<std::string> check_instruction(const CodeObject& c, std::size_t at, const Instruction& ins) {
  const std::size_t n = c.bytecode.size();
  const uint64_t nlocals = c.nlocals;
  // Each lambda ties one table to the instruction at hand. They take the value separately from
  // ins.arg because some operands have to be decoded or shifted first.
  auto constant = [&](uint64_t v) { return check_index(at, ins.op, v, msg::kTableConstants, c.constants.size()); };
  auto name = [&](uint64_t v) { return check_index(at, ins.op, v, msg::kTableNames, c.names.size()); };
  auto local = [&](uint64_t v) { return check_index(at, ins.op, v, msg::kTableLocals, nlocals); };
  // A target equal to the length is the end of the code, where a frame finishes.
  auto target = [&](uint64_t t) -> std::optional<std::string> {
    // With 10 instructions, target 10 passes and 11 is refused.
    if (t <= n) return std::nullopt;
    return fmt::format(msg::kBadJump, at, opcode_name(ins.op), t, n);
  };
  switch (ins.op) {
    case OpCode::LoadConst:
    case OpCode::MatchFail:
    case OpCode::MakeStruct:
    case OpCode::MakeTrait:
    case OpCode::MakeEnum:
    case OpCode::CheckExcMatch:
    case OpCode::MakeUnion: return constant(ins.arg);
    case OpCode::GetAttr:
    case OpCode::SetAttr:
    case OpCode::LoadScope:
    case OpCode::StoreScope:
    case OpCode::LoadGlobal:
    case OpCode::PatchClosure:
    case OpCode::CheckNominal: return name(ins.arg);
    case OpCode::CallMethod: return name(args::call_method_name(ins.arg));
    // Zero means no name; otherwise the operand is the name index plus one. With 5 names, operand
    // 5 stands for names[4] and passes, while operand 6 gives index 5 and is refused.
    case OpCode::MakeFunction: return ins.arg == 0 ? std::nullopt : name(ins.arg - 1);
    case OpCode::LoadLocal:
    case OpCode::StoreLocal: return local(ins.arg);
    case OpCode::PushBlock: {
      // The block's first slot may equal nlocals (a block that declares nothing).
      uint64_t first = ins.arg & args::kPushBlockSlotMask;
      // With 3 locals, first slot 3 passes and 4 is refused.
      if (first <= nlocals) return std::nullopt;
      return operand_error(at, ins.op, first, msg::kTableLocals, nlocals);
    }
    case OpCode::ForRangeInt: {
      auto a = args::decode_for_range_int(ins.arg);
      if (auto e = local(a.var_slot)) return e;
      if (auto e = local(a.stop_slot)) return e;
      // The offset counts from this instruction: at index 4, an offset of 6 gives target 10.
      return target(at + a.offset);
    }
    case OpCode::ForRangeStep: {
      auto a = args::decode_for_range_step(ins.arg);
      if (auto e = local(a.var_slot)) return e;
      // Unlike a jump target, the loop head has to be an existing instruction, so a head equal to
      // the length is refused.
      return check_index(at, ins.op, a.head, "bytecode", n);
    }
    case OpCode::MatchPatternVM:
    case OpCode::MatchAssignPatternVM:
      return check_index(at, ins.op, ins.arg, msg::kTablePatterns, c.patterns.size());
    case OpCode::CheckType:
      return check_index(at, ins.op, ins.arg, msg::kTableBuiltinTypes, std::size(kBuiltinTypeNames));
    // Any other opcode is checked only if its operand is a jump target.
    default: return jumps_to_argument(ins.op) ? target(ins.arg) : std::nullopt;
  }
}

std::optional<std::string> check_pattern(const VMPattern& p, std::size_t index, uint64_t nlocals) {
  auto slot_error = [&](int64_t slot) {
    return fmt::format(msg::kBadPatternSlot, index, slot, nlocals);
  };
  switch (p.kind) {
    case PatternKind::Capture:
      if (p.slot >= nlocals) return fmt::format(msg::kBadPatternSlot, index, p.slot, nlocals);
      return std::nullopt;
    case PatternKind::Star:
      // The discard marker stands for no local, so it is accepted before the range test.
      if (p.star_slot == kDiscardStarSlot) return std::nullopt;
      if (p.star_slot < 0 || static_cast<uint64_t>(p.star_slot) >= nlocals) return slot_error(p.star_slot);
      return std::nullopt;
    case PatternKind::Struct:
      for (const auto& [field, slot] : p.fields)
        if (slot >= nlocals) return fmt::format(msg::kBadPatternSlot, index, slot, nlocals);
      return std::nullopt;
    case PatternKind::Or:
    case PatternKind::Tuple:
      // Nested patterns are checked under the index of the outermost one, so an error deep inside
      // patterns[2] still names patterns[2].
      for (const VMPattern& item : p.items)
        if (auto e = check_pattern(item, index, nlocals)) return e;
      return std::nullopt;
    default: return std::nullopt;
  }
}

// The default count a MakeStruct (item 2 of its constant) or MakeTrait (item 3) pops; nothing
// where the constant is no tuple holding a non-negative int there.
std::optional<uint64_t> declaration_pops(const CodeObject& c, const Instruction& ins) {
  // validate_code refuses such an operand before the depth analysis starts; this test keeps the
  // lookup below in range on its own.
  if (ins.arg >= c.constants.size()) return std::nullopt;
  const Value constant = c.constants[ins.arg].get();
  if (!constant.is(Tag::Handle)) return std::nullopt;
  PyRef object = to_pyobject(constant);
  const Py_ssize_t at = ins.op == OpCode::MakeTrait ? 3 : 2;
  if (!object || !PyTuple_CheckExact(object.get()) || PyTuple_GET_SIZE(object.get()) <= at) return std::nullopt;
  PyObject* count = PyTuple_GET_ITEM(object.get(), at);
  if (!PyLong_CheckExact(count)) return std::nullopt;
  const long long n = PyLong_AsLongLong(count);
  // PyLong_AsLongLong returns -1 with an error set on overflow, so one test covers both a negative
  // count and one that is too large.
  if (n < 0) {
    PyErr_Clear();  // an overflow reads as no count
    return std::nullopt;
  }
  return static_cast<uint64_t>(n);
}

}  // namespace code_validation_impl

std::optional<std::string> validate_code(const CodeObject& c, OperandCheck check) {
  namespace impl = code_validation_impl;
  if (check != OperandCheck::AnnotationTablesOnly) {
    // The local count is bounded first because the slot tests below compare with it.
    if (c.nlocals > kMaxCodeLocals) return fmt::format(msg::kTooManyLocals, c.nlocals, kMaxCodeLocals);
    if (c.nargs > c.nlocals) return fmt::format(msg::kBadNargs, c.nargs, c.nlocals);
    // -1 is accepted as no variadic parameter; with 3 locals, 0 to 2 pass as well.
    if (c.vararg_idx < -1 || (c.vararg_idx >= 0 && static_cast<uint64_t>(c.vararg_idx) >= c.nlocals))
      return fmt::format(msg::kBadVarargIdx, c.vararg_idx, c.nlocals);
    for (const auto& [name, slot] : c.slotmap)
      if (slot >= c.nlocals) return fmt::format(msg::kBadSlotmapSlot, name, slot, c.nlocals);
    for (std::size_t i = 0; i < c.patterns.size(); ++i)
      if (auto e = impl::check_pattern(c.patterns[i], i, c.nlocals)) return e;
  }
  for (std::size_t at = 0; at < c.bytecode.size(); ++at) {
    const Instruction& ins = c.bytecode[at];
    bool annotation = impl::is_annotation_op(ins.op);
    // The two partial modes complement each other: an instruction skipped by one is checked by the
    // other.
    if (annotation && check == OperandCheck::WithoutAnnotationTables) continue;
    if (!annotation && check == OperandCheck::AnnotationTablesOnly) continue;
    auto e = annotation ? impl::check_annotation_operand(c, at, ins) : impl::check_instruction(c, at, ins);
    if (e) return e;
  }
  // A loop that leaves a value, a block or a handler behind on each pass would grow the frame
  // until memory runs out.
  if (check != OperandCheck::AnnotationTablesOnly) {
    // How many values a struct or trait declaration takes off the stack is written in its
    // constant, not in the instruction, so the analysis gets a callback that looks it up.
    tl::expected<std::optional<CodeDepths>, std::string> depths = compute_code_depths(
        c.bytecode, [&](const Instruction& ins) { return impl::declaration_pops(c, ins); });
    // Only an error refuses the code; a result that holds no depths passes.
    if (!depths) return std::move(depths.error());
  }
  return std::nullopt;
}

bool annotation_operands_fit(const CodeObject& code) {
  // True means that the operands of CheckUnion, CheckComposite and CheckGeneric all lie inside
  // their tables; the first one outside makes it false.
  return !validate_code(code, OperandCheck::AnnotationTablesOnly);
}

PyError invalid_code_error(const CodeObject& code, const std::string& detail) {
  return make_py_error(PyExc_ValueError, fmt::format(msg::kInvalidCode, code.name, detail));
}

}  // namespace velmor::vm
