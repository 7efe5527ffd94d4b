#include "runtime/vm/jit_hooks.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/jit/codegen_messages.h"
#include "core/jit/function_paths.h"
#include "core/jit/hot_counter.h"
#include "core/jit/inliner.h"
#include "core/jit/runtime_symbols.h"
#include "core/vm/instruction_args.h"
#include "core/vm/jit_pure_builtins.h"
#include "core/vm/local_moves.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/native_scope.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/instructions/name_instructions.h"
#include "runtime/vm/jit_entry.h"
#include "runtime/vm/jit_messages.h"

namespace velmor::vm {
namespace {

using jit::TraceOp;
using jit::TraceOpKind;

template <class... Args>
void jit_say(const VM& vm, fmt::format_string<Args...> text, Args&&... args) {
  if (vm.hooks.trace_enabled) fmt::print(stderr, text, std::forward<Args>(args)...);
}

// The loop keys name the code the loop is in; a call does not change the VM's code identity,
// so the hooks take it from the running frame (its hash is computed once per code object).
void use_frame_code_id(VM& vm, const Frame& frame) {
  if (!frame.code) return;
  const uint64_t id = jit::code_hash_of(*frame.code.get());
  if (id != vm.current_code_id || vm.hot_detector.code_identity() != id) set_current_code_id(vm, id);
}

// Counts an arrival at a loop head of the current code; true exactly when it made the head hot.
// A head that is hot already (its trace was started, whatever became of it) is not counted
// again: a loop that runs interpreted after that costs a few compares per pass, not a lookup.
bool count_loop_head(VM& vm, uint64_t header) {
  if (!vm.jit) return vm.hot_detector.count_loop_header(header);
  const uint64_t id = vm.hot_detector.code_identity();
  jit::LoopHead& head = vm.jit->loop_heads.at(id, header);
  if (head.hot) return false;
  const std::pair key{id, header};
  if (!vm.jit->hot_loop_heads.contains(key)) {
    if (!vm.hot_detector.count_loop_header(header)) return false;
    vm.jit->hot_loop_heads.insert(key);
    vm.jit->loop_heads.at(id, header).hot = true;
    return true;
  }
  head.hot = true;
  return false;
}

// Code longer than this is not scanned for its loop heads when one settles (its heads keep the
// set's lookup): a scan costs at most this much per settled head.
constexpr std::size_t kLongestQuietScan = 4096;

// Marks `code` quiet when every loop head in it is settled: its heads then cost the dispatch
// loop one compare each. The heads are the loop's hook sites: each counting loop's ForRangeInt
// and the target of each backward Jump.
void mark_quiet_heads(VM& vm, const CodeObject& code) {
  const std::vector<Instruction>& bytecode = code.bytecode;
  if (!vm.jit || bytecode.size() > kLongestQuietScan) return;
  const uint64_t serial = code.serial.value();
  for (std::size_t pc = 0; pc < bytecode.size(); ++pc) {
    const Instruction ins = bytecode[pc];
    uint64_t head = 0;
    if (ins.op == OpCode::ForRangeInt) head = pc;
    else if (ins.op == OpCode::Jump && ins.arg <= pc) head = ins.arg;
    else continue;
    if (!vm.jit->settled.contains(serial, head)) return;
  }
  code.jit_quiet.mark_heads(vm.jit_quiet_stamp);
}

// Code at least this long gets no quiet mark for one head (JitQuietMarks keeps its pc in 24 bits).
constexpr std::size_t kHeadMarkPcLimit = std::size_t{1} << 24;

// Called by the head hooks when they did nothing: a head counted hot already, with no code
// (as of the JIT state's epoch) and no pass pending becomes the settled one, and its hook site
// `site` (the backward Jump, or the ForRangeInt at the head) takes its quiet form.
void settle_if_idle(VM& vm, const Frame& frame, uint64_t header, uint64_t site) {
  if (!vm.jit || vm.hooks.jit_recording || !frame.code) return;
  const jit::LoopHead* head = vm.jit->loop_heads.find(vm.hot_detector.code_identity(), header);
  if (!head || !head->hot || !head->no_code || head->epoch != vm.jit->epoch() || head->skips > 0) return;
  if (vm.pending_trace_header == header || vm.guard_failed_header == header || vm.jit_resume_header == header) return;
  // A head whose code is still compiling settles too: the dispatch loop's poll installs the
  // code when it is ready, which unsettles every head.
  vm.jit->settled.insert(frame.code->serial.value(), header);
  jit_quiet_head(vm, frame.code, site);
  // The head alone is marked too (its pc shares a word with the stamp: code longer than the
  // word's pc field holds gets no such mark, so no head of it can be taken for another).
  if (frame.code->bytecode.size() < kHeadMarkPcLimit) frame.code->jit_quiet.mark_head(vm.jit_quiet_stamp, header);
  mark_quiet_heads(vm, *frame.code);
}

void drop_pending_growth(VM& vm);

void begin_loop_recording(VM& vm, const Frame& frame, uint64_t header, std::string_view kind) {
  // A pass wanted of another loop (one that ended before its head came round again) is
  // wanted no more: the recorder follows one loop at a time.
  if (vm.jit && vm.jit->growing && *vm.jit->growing != std::pair{vm.current_code_id, header}) drop_pending_growth(vm);
  jit_unsettle(vm);
  if (vm.jit) vm.jit->recording_kind = kind;
  vm.trace_recorder.start_loop(header, frame.locals.size());
  vm.hooks.jit_recording = 1;
  vm.recording_frame_depth = vm.frames.size();
  vm.recorded_loop_header = header;
  vm.pending_scope_load.reset();
  vm.hot_detector.pending_loops().emplace(vm.current_code_id, header);
}

bool recording_function(const VM& vm) { return vm.traced_function_key.has_value(); }

void report_rejection(VM& vm, std::string_view reason);

// Side exits of a compiled loop before its first try to grow, and tries that add nothing
// before it grows no more (each such try doubles the wait for the next).
constexpr uint32_t kSideExitsPerTry = 16;
constexpr uint32_t kFailedTriesLimit = 6;

// Passes a loop records after its first before its first compile, while a branch inside it
// has gone one way only. A longer pass, or one that went round inner loops, is compiled as
// recorded: recording it again costs more than a later side trace.
constexpr uint32_t kGatheredPasses = 8;
constexpr std::size_t kLongestGatheredPass = 2000;

// Whether the trace goes one way only at a branch both of whose ways stay in the loop (from
// its head to `end`, the pc of its closing step or jump), which another pass may take the
// other way. The loop's own tests, whose other way leaves it, do not count.
bool has_one_sided_inner_branch(const jit::Trace& trace, const CodeObject& code, uint64_t end) {
  const auto inside = [&](uint64_t at) { return at >= trace.header_pc && at <= end; };
  for (std::size_t i = 0; i < trace.ops.size() && i < trace.pcs.size(); ++i) {
    const TraceOpKind kind = trace.ops[i].kind;
    const uint64_t pc = trace.pcs[i];
    if ((kind != TraceOpKind::GuardTrue && kind != TraceOpKind::GuardFalse) || pc >= code.bytecode.size()) continue;
    const Instruction ins = code.bytecode[pc];
    uint64_t other = 0;
    switch (ins.op) {
      case OpCode::JumpIfFalse: case OpCode::JumpIfTrue: case OpCode::JumpIfFalseOrPop: case OpCode::JumpIfTrueOrPop:
        other = ins.arg;
        break;
      case OpCode::ForRangeInt:  // the head of an inner counting loop
        other = pc + (ins.arg & 0x7FFF);
        break;
      default:
        continue;
    }
    if (inside(pc + 1) && inside(other)) return true;
  }
  return false;
}

// The loop's next pass is recorded (from its head's next hook) to join its tree.
void record_another_pass(VM& vm, std::pair<uint64_t, uint64_t> key, const jit::LoopTree& tree) {
  vm.jit->growing = key;
  vm.jit->growing_end = tree.end_pc;
  vm.pending_trace_header = key.second;
}

void compile_loop_now(VM& vm, jit::Trace trace, std::string_view kind,
                      std::optional<std::pair<uint64_t, uint64_t>> growing);

// Compiles a loop from the passes it gathered (their merge, or the first alone when they do
// not merge): its gathering is over.
void compile_passes(VM& vm, std::pair<uint64_t, uint64_t> key, jit::LoopTree& tree, std::string_view kind) {
  tree.gathering = 0;
  std::optional<jit::Trace> trace;
  if (tree.passes.size() > 1) {
    if (tl::expected<jit::Trace, std::string> merged = jit::merge_loop_passes(tree.passes)) trace = std::move(*merged);
    else tree.passes.resize(1);
  }
  if (!trace) trace = tree.passes.front();
  if (tree.passes.size() > 1) jit_say(vm, msg::kJitSideTraceAdded, kind, trace->header_pc, tree.passes.size());
  // The loop's code may be another than the running frame's (its loop ended meanwhile).
  const uint64_t running = vm.jit->compiler_code_id;
  vm.jit->compiler_code_id = key.first;
  compile_loop_now(vm, std::move(*trace), kind, std::nullopt);
  if (vm.jit) vm.jit->compiler_code_id = running;
}

// A loop still gathering passes is compiled from those it has; nothing for any other.
void compile_gathered(VM& vm, std::pair<uint64_t, uint64_t> key, std::string_view kind) {
  if (!vm.jit) return;
  auto it = vm.jit->loop_trees.find(key);
  if (it != vm.jit->loop_trees.end() && it->second.gathering > 0) compile_passes(vm, key, it->second, kind);
}

// A pass recorded while the loop gathers: it joins the others when it merges with them and
// adds a way; the loop is compiled once no branch inside it is left one-sided, or after the
// last pass.
void gather_pass(VM& vm, std::pair<uint64_t, uint64_t> key, jit::Trace pass, std::string_view kind,
                 const CodeObject* code) {
  jit::LoopTree& tree = vm.jit->loop_trees.find(key)->second;
  --tree.gathering;
  std::optional<jit::Trace> now;
  if (pass.compilable()) {
    tl::expected<jit::Trace, std::string> before = jit::merge_loop_passes(tree.passes);
    tree.passes.push_back(std::move(pass));
    tl::expected<jit::Trace, std::string> merged = jit::merge_loop_passes(tree.passes);
    if (!merged || (before && merged->ops == before->ops)) {
      tree.passes.pop_back();
      if (before) now = std::move(*before);
    } else {
      now = std::move(*merged);
    }
  }
  if (tree.gathering > 0 && code && (!now || has_one_sided_inner_branch(*now, *code, tree.end_pc))) {
    record_another_pass(vm, key, tree);
    return;
  }
  compile_passes(vm, key, tree, kind);
}

// Ends a wanted pass that is not being recorded (a loop that gathers is compiled as it is).
void drop_pending_growth(VM& vm) {
  if (!vm.jit || !vm.jit->growing) return;
  const std::pair<uint64_t, uint64_t> key = *std::exchange(vm.jit->growing, std::nullopt);
  if (vm.pending_trace_header == key.second) vm.pending_trace_header.reset();
  compile_gathered(vm, key, vm.jit->recording_kind);
}

// A try to grow a loop's tree added nothing: the next waits longer, and past the limit the
// loop grows no more (reported with VELMOR_JIT_REPORT).
void tree_try_failed(VM& vm, jit::LoopTree& tree, std::string_view reason) {
  tree.side_exits = 0;
  tree.wait = kSideExitsPerTry << std::min<uint32_t>(++tree.failed_tries, 12);
  if (tree.failed_tries >= kFailedTriesLimit) {
    tree.closed = true;
    report_rejection(vm, fmt::format(msg::kRejectSideTrace, reason));
  }
}

// With VELMOR_JIT_REPORT set, one line for a trace that will not be compiled: the recording
// being made (a function's or the loop's at `recorded_loop_header`) and why. A pass recorded
// to grow a loop's tree is a failed try instead (reported when the loop stops growing).
void report_rejection(VM& vm, std::string_view reason) {
  if (vm.jit && vm.jit->growing) {
    const std::pair<uint64_t, uint64_t> key = *std::exchange(vm.jit->growing, std::nullopt);
    auto it = vm.jit->loop_trees.find(key);
    if (it == vm.jit->loop_trees.end()) return;
    // A loop gathering passes is compiled from those it has; a grown one keeps its code.
    if (it->second.gathering > 0) compile_gathered(vm, key, vm.jit->recording_kind);
    else tree_try_failed(vm, it->second, reason);
    return;
  }
  if (!vm.jit || !vm.jit->report) return;
  if (recording_function(vm)) fmt::print(stderr, msg::kJitRejectedFunction, *vm.traced_function_key, reason);
  else fmt::print(stderr, msg::kJitRejectedLoop, vm.jit->recording_kind, vm.recorded_loop_header, reason);
}

void report_function_rejection(const VM& vm, std::string_view key, std::string_view reason) {
  if (vm.jit && vm.jit->report) fmt::print(stderr, msg::kJitRejectedFunction, key, reason);
}

// Why a finished trace cannot be compiled as it stands (its first Fallback), or none.
std::optional<std::string> uncompilable_reason(const jit::Trace& trace) {
  if (trace.iterations == 0) return std::string(msg::kRejectNoIteration);
  for (const TraceOp& op : trace.ops)
    if (op.kind == TraceOpKind::Fallback)
      return fmt::format(msg::kRejectFallback, opcode_name(static_cast<OpCode>(op.arg)));
  return std::nullopt;
}

// The recorded pass of a growing loop joined to the passes its code was made from: the merged
// trace to compile in place of the loop's code, or none (the try failed).
std::optional<jit::Trace> grown_trace(VM& vm, std::pair<uint64_t, uint64_t> key, jit::Trace pass) {
  auto it = vm.jit->loop_trees.find(key);
  if (it == vm.jit->loop_trees.end()) return std::nullopt;
  jit::LoopTree& tree = it->second;
  if (!pass.compilable()) {
    tree_try_failed(vm, tree, uncompilable_reason(pass).value_or(std::string(jit::msg::kNotCompilable)));
    return std::nullopt;
  }
  tl::expected<jit::Trace, std::string> before = jit::merge_loop_passes(tree.passes);
  tree.passes.push_back(std::move(pass));
  tl::expected<jit::Trace, std::string> merged = jit::merge_loop_passes(tree.passes);
  if (!merged || (before && merged->ops == before->ops)) {
    tree.passes.pop_back();
    tree_try_failed(vm, tree, merged ? std::string(msg::kRejectSideTraceKnown) : merged.error());
    return std::nullopt;
  }
  tree.failed_tries = 0;
  tree.side_exits = 0;
  tree.wait = kSideExitsPerTry;
  return std::move(*merged);
}

// `code`: the code the loop is in (none: the pass is compiled as it is, gathering no more).
void compile_recorded_loop(VM& vm, std::optional<jit::Trace> trace, std::string_view kind, const CodeObject* code) {
  // A pass recorded to grow a compiled loop's tree, or one more pass of a loop gathering them.
  const std::optional<std::pair<uint64_t, uint64_t>> growing = vm.jit ? std::exchange(vm.jit->growing, std::nullopt)
                                                                      : std::nullopt;
  bool gathering = false;
  if (growing) {
    auto it = vm.jit->loop_trees.find(*growing);
    gathering = it != vm.jit->loop_trees.end() && it->second.gathering > 0;
  }
  if (!trace) {
    if (gathering) compile_gathered(vm, *growing, kind);
    else if (!growing) report_rejection(vm, msg::kRejectDropped);
    return;
  }
  jit_say(vm, msg::kJitTraceRecorded, kind, trace->ops.size(), trace->iterations, trace->int_only);
  if (vm.hooks.trace_enabled)
    for (std::size_t i = 0; i < trace->ops.size(); ++i) jit_say(vm, msg::kJitTraceOp, i, jit::trace_op_text(trace->ops[i]));
  if (gathering) {
    gather_pass(vm, *growing, std::move(*trace), kind, code);
    return;
  }
  if (growing) {
    std::optional<jit::Trace> grown = vm.jit ? grown_trace(vm, *growing, std::move(*trace)) : std::nullopt;
    if (!grown) return;
    trace = std::move(grown);
    jit_say(vm, msg::kJitSideTraceAdded, kind, trace->header_pc, vm.jit->loop_trees[*growing].passes.size());
  } else if (!trace->compilable()) {
    jit_say(vm, msg::kJitHasFallbacks, kind);
    if (std::optional<std::string> reason = uncompilable_reason(*trace)) report_rejection(vm, *reason);
    return;
  } else if (vm.jit && !trace->pcs.empty()) {
    // The loop's first pass: the root its tree grows from.
    const std::pair key{vm.current_code_id, trace->header_pc};
    jit::LoopTree& tree = vm.jit->loop_trees[key];
    tree = jit::LoopTree{};
    tree.passes.push_back(*trace);
    tree.end_pc = trace->pcs.back();
    tree.wait = kSideExitsPerTry;
    if (jit::has_inner_loop(*trace)) {
      // The pass went round inner loops: its ways through them become the loops of its code.
      tl::expected<jit::Trace, std::string> merged = jit::merge_loop_passes(tree.passes);
      if (!merged) {
        vm.jit->loop_trees.erase(key);
        report_rejection(vm, fmt::format(msg::kRejectPathsDiffer, merged.error()));
        return;
      }
      trace = std::move(*merged);
    } else if (code && trace->ops.size() <= kLongestGatheredPass && has_one_sided_inner_branch(*trace, *code, tree.end_pc)) {
      // A branch inside the loop went one way: the next passes may go the other, and the
      // loop is compiled once, with both.
      tree.gathering = kGatheredPasses;
      record_another_pass(vm, key, tree);
      return;
    }
  }
  compile_loop_now(vm, std::move(*trace), kind, growing);
}

// Compiles a loop trace (a first pass, a gathered or a grown one) and reports what came of it.
void compile_loop_now(VM& vm, jit::Trace trace, std::string_view kind,
                      std::optional<std::pair<uint64_t, uint64_t>> growing) {
  std::optional<jit::CompileOutcome> outcome;
  std::string error;
  {
    std::lock_guard lock(vm.jit_mutex);
    if (vm.jit) {
      outcome = vm.jit->finish_trace(std::move(trace), jit_compiles_in_background(vm));
      error = vm.jit->last_compile_error;
    }
  }
  if (!outcome || *outcome == jit::CompileOutcome::Queued) return;
  if (*outcome == jit::CompileOutcome::Compiled) {
    jit_say(vm, msg::kJitCompiled, kind);
    return;
  }
  if (growing && vm.jit) {
    // The grown trace was refused: the loop keeps the code it has.
    if (auto it = vm.jit->loop_trees.find(*growing); it != vm.jit->loop_trees.end()) {
      it->second.passes.pop_back();
      tree_try_failed(vm, it->second, *outcome == jit::CompileOutcome::Failed ? error : std::string(jit::msg::kNotCompilable));
    }
    return;
  }
  if (*outcome == jit::CompileOutcome::Failed) {
    jit_say(vm, msg::kJitCompileFailed, kind, error);
    report_rejection(vm, error);
  } else {
    jit_say(vm, msg::kJitNotCompilable, kind);
    report_rejection(vm, jit::msg::kNotCompilable);
  }
}

// Appends the closing LoopBack, ends the recording and hands the trace on.
void close_loop_trace(VM& vm, const Frame& frame, uint64_t pc, std::string_view kind) {
  if (!vm.trace_recorder.trace()) return;
  vm.trace_recorder.push_loop_back(pc);
  std::optional<jit::Trace> trace = vm.trace_recorder.finish();
  vm.hooks.jit_recording = 0;
  vm.pending_scope_load.reset();
  compile_recorded_loop(vm, std::move(trace), kind, frame.code.get());
}

// Whether the pass just closed at `header` asks for the next one at once (the loop gathers
// passes): the wanted pass is then taken off, for the caller to start.
bool next_pass_wanted(VM& vm, uint64_t header) {
  if (vm.hooks.jit_recording || vm.pending_trace_header != header) return false;
  vm.pending_trace_header.reset();
  return true;
}

// 1 integer or bool, 0 float, -1 anything else (which the trace language cannot carry).
int numeric_kind(Value v) {
  if (v.is_int() || v.is_bool()) return 1;
  if (v.is_float()) return 0;
  return -1;
}

bool is_function_value(Value v) { return v.is(Tag::Function) || v.is(Tag::Closure); }

// Truth of a branch operand the trace can guard on; none for other values.
std::optional<bool> plain_truth(Value v) {
  if (v.is_int()) return v.as_int() != 0;
  if (v.is_bool()) return v.as_bool();
  if (v.is_nil()) return false;
  if (v.is_float()) return v.as_float() != 0.0;
  return std::nullopt;
}

// The container kind of an item read a loop trace can make (an exact list or tuple), or none.
std::optional<uint64_t> sequence_shape(Value v) {
  if (!v.is(Tag::Handle) || !jit::item_reader()) return std::nullopt;
  ObjectTable::Visit visit(object_table());
  PyObject* object = visit.borrow(v.index());
  if (object && PyList_CheckExact(object)) return jit::kItemOfList;
  if (object && PyTuple_CheckExact(object)) return jit::kItemOfTuple;
  return std::nullopt;
}

// Whether a local's value can feed the item or field reads of a loop trace.
bool object_for_reads(Value v) {
  return sequence_shape(v).has_value() || (v.is(Tag::Struct) && jit::field_reader());
}

// `p.x` at the top of the stack: a field read of a local struct instance whose field is an
// integer or a float, or a Fallback. The compiled read checks the instance's type, the struct
// types' version and the field's kind again on every pass.
void record_field_read(VM& vm, const Frame& frame, Instruction ins, uint64_t pc) {
  jit::TraceRecorder& r = vm.trace_recorder;
  const OperandStack& stack = frame.stack;
  const structs::StructRegistry* registry = vm.struct_registry.get();
  const Value receiver = stack.empty() ? kNil : stack.back();
  if (recording_function(vm) || !receiver.is(Tag::Struct) || !jit::field_reader() || !registry || registry->is_child() ||
      !frame.code || ins.arg >= frame.code->names.size()) {
    r.push_fallback(OpCode::GetAttr, pc);
    return;
  }
  const structs::InstanceSlot* slot = registry->live_slot(receiver.index());
  const structs::StructType* type = slot ? registry->type(slot->type_id) : nullptr;
  if (!type) {
    r.push_fallback(OpCode::GetAttr, pc);
    return;
  }
  // The first field of the name, as the interpreter's lookup finds it.
  const std::string& name = frame.code->names[ins.arg];
  std::size_t field = 0;
  while (field < type->fields.size() && type->fields[field].name != name) ++field;
  const Value v = field < type->fields.size() && field < slot->fields.size() ? slot->fields[field] : kNil;
  if (!v.is_int() && !v.is_float()) {
    r.push_fallback(OpCode::GetAttr, pc);
    return;
  }
  r.record_field(slot->type_id, field, registry->types_version(), v.is_float(), pc);
}

// `c[i]` at the top of the stack: an item read of a local exact list or tuple at an integer
// index whose item is an integer or a float, or a Fallback. Which it is, the compiled read
// checks again on every pass.
void record_item_read(VM& vm, const Frame& frame, Instruction ins, uint64_t pc) {
  jit::TraceRecorder& r = vm.trace_recorder;
  const OperandStack& stack = frame.stack;
  const std::size_t n = stack.size();
  if (recording_function(vm) || ins.arg != args::kGetItemKey || n < 2 || !stack[n - 1].is_int()) {
    r.push_fallback(OpCode::GetItem, pc);
    return;
  }
  const std::optional<uint64_t> shape = sequence_shape(stack[n - 2]);
  if (!shape) {
    r.push_fallback(OpCode::GetItem, pc);
    return;
  }
  const jit::ItemReadFn read = jit::item_reader();
  for (const bool is_float : {false, true}) {
    if (read(stack[n - 2].bits, stack[n - 1].as_int(), *shape | (is_float ? 2 : 0)) != jit::kItemReadFailed) {
      r.record_item(*shape, is_float, pc);
      return;
    }
  }
  r.push_fallback(OpCode::GetItem, pc);
}

// The code object a function value runs, or none.
const CodeObject* code_of_function(VM& vm, Value v) {
  if (v.is(Tag::Function)) {
    const FunctionEntry* entry = vm.functions.find(v.index());
    return entry ? entry->code.get() : nullptr;
  }
  if (v.is(Tag::Closure)) {
    const FuncSlot* slot = closure_of(v);
    return slot ? slot->code.get() : nullptr;
  }
  return nullptr;
}

// A host (Python) builtin the trace language has an op for, by `__qualname__` and arity.
std::optional<TraceOp> builtin_op(Value callee, uint32_t argc) {
  PyRef object = to_pyobject(callee);
  if (!object) {
    PyErr_Clear();
    return std::nullopt;
  }
  PyRef qualname = PyRef::steal(PyObject_GetAttrString(object.get(), "__qualname__"));
  if (!qualname || !PyUnicode_Check(qualname.get())) {
    PyErr_Clear();
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* text = PyUnicode_AsUTF8AndSize(qualname.get(), &n);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  const std::string_view name(text, static_cast<std::size_t>(n));
  if (name == "float") return TraceOp::call_builtin_pure(0, static_cast<uint8_t>(argc));
  if (argc == 1) {
    if (name == "round") return TraceOp::of(TraceOpKind::RoundInt);
    if (name == "bool") return TraceOp::of(TraceOpKind::BoolInt);
    if (name == "abs") return TraceOp::of(TraceOpKind::AbsInt);
    if (name == "int") return TraceOp::of(TraceOpKind::IntCastInt);
  }
  if (argc == 2) {
    if (name == "min") return TraceOp::of(TraceOpKind::MinInt);
    if (name == "max") return TraceOp::of(TraceOpKind::MaxInt);
    if (name == "round") return TraceOp::of(TraceOpKind::RoundFloatDigits);
  }
  return std::nullopt;
}

// The form of a builtin's op for the arguments on top of `stack`: the float form where its
// argument is a float; none where the result's kind would depend on the values (`min` of an
// integer and a float gives whichever is smaller) or the trace has no op for the arguments
// (`round` of an integer to some digits).
std::optional<TraceOp> builtin_op_for(TraceOp op, const OperandStack& stack, uint32_t argc) {
  using K = TraceOpKind;
  const auto is_float = [&](uint32_t from_top) { return stack[stack.size() - from_top].is_float(); };
  switch (op.kind) {
    case K::AbsInt: if (is_float(1)) op.kind = K::AbsFloat; break;
    case K::IntCastInt: if (is_float(1)) op.kind = K::IntCastFloat; break;
    case K::RoundInt: if (is_float(1)) op.kind = K::RoundFloat; break;
    case K::MinInt: case K::MaxInt:
      if (is_float(1) != is_float(2)) return std::nullopt;
      if (is_float(1)) op.kind = op.kind == K::MinInt ? K::MinFloat : K::MaxFloat;
      break;
    case K::RoundFloatDigits:
      if (argc != 2 || !is_float(2) || is_float(1)) return std::nullopt;
      break;
    default: break;
  }
  return op;
}

void record_call(VM& vm, const Frame& frame, uint32_t argc, uint64_t pc) {
  jit::TraceRecorder& r = vm.trace_recorder;
  const OperandStack& stack = frame.stack;
  if (stack.size() < std::size_t{argc} + 1) {
    r.push_fallback(OpCode::Call, pc);
    return;
  }
  const Value callee = stack[stack.size() - 1 - argc];  // below its arguments
  if (is_function_value(callee)) {
    if (const CodeObject* code = code_of_function(vm, callee)) {
      r.record_call(jit::code_function_id(*const_cast<CodeObject*>(code)), argc, code->is_pure, pc);
      return;
    }
  } else if (callee.is(Tag::Handle)) {
    if (std::optional<TraceOp> op = builtin_op(callee, argc)) {
      if (std::optional<TraceOp> form = builtin_op_for(std::move(*op), stack, argc)) {
        r.push_op(std::move(*form), pc);
        return;
      }
    }
  }
  r.push_fallback(OpCode::Call, pc);
}

// The value a LoadScope pushed, now on top of the stack.
void take_scope_load(VM& vm, const Frame& frame, uint32_t name_index, uint64_t pc) {
  jit::TraceRecorder& r = vm.trace_recorder;
  const auto& names = frame.code->names;
  if (frame.stack.empty() || name_index >= names.size()) {
    r.push_fallback(OpCode::LoadScope, pc);
    return;
  }
  const Value v = frame.stack.back();
  const std::string& name = names[name_index];
  if (v.is_int()) {
    r.record_load_scope(name, v.as_int(), pc);
  } else if (v.is_float()) {
    r.record_load_scope_float(name, v.bits, pc);
  } else if (is_function_value(v) || (v.is(Tag::Handle) && is_jit_pure_builtin(name))) {
    // The call that uses it names its callee; the compiled code relies on the name keeping it
    // (a function trace calls itself and inlines its pure callees by their identity; a builtin
    // becomes its own op).
    r.note_scope_callable(name, v.bits);
  } else {
    // The trace language cannot carry this value: keep the trace from being compiled.
    r.push_fallback(OpCode::LoadScope, pc);
  }
}

// A function recording stopped before its return: the next call is recorded again, until the
// last try (after which the function is done, and its calls skip the call hook).
void give_function_another_try(VM& vm) {
  if (!vm.traced_function_key || vm.traced_function_key->size() < 4) return;
  auto it = vm.jit->function_profiles.find(std::strtoull(vm.traced_function_key->c_str() + 3, nullptr, 16));
  if (it != vm.jit->function_profiles.end() && !it->second.done) it->second.record_next = true;
}

// The recorder refused the instruction: the recording is over.
void stop_on_refusal(VM& vm, bool recorded, OpCode op) {
  if (!recorded) {
    if (vm.jit) give_function_another_try(vm);
    if (vm.jit && (vm.jit->report || vm.jit->growing)) report_rejection(vm, fmt::format(msg::kRejectRefusedAt, opcode_name(op)));
    vm.hooks.jit_recording = 0;
    vm.pending_scope_load.reset();
    vm.traced_function_key.reset();
  }
}

// The inner loops of the recorded pass ran for too long: the recording is over.
void stop_inner_loops_too_long(VM& vm) {
  report_rejection(vm, fmt::format(msg::kRejectInnerLoopsTooLong, jit::kMaxInnerPasses));
  jit_stop_recording(vm);
}

// An operand the trace language cannot carry: the recording is over.
void stop_unrecordable(VM& vm, OpCode op) {
  report_rejection(vm, fmt::format(msg::kRejectStoppedAt, opcode_name(op)));
  jit_stop_recording(vm);
}

// ---- Function traces ------------------------------------------------------------------

// No loop head matches this while a function is recorded.
constexpr uint64_t kNoLoopHeader = ~uint64_t{0};
// Recordings of one function before it is compiled with what they found (or given up).
constexpr uint32_t kMaxFunctionRecordings = 8;
// Entries of a compiled function after which one that mostly leaves through its side exit is
// left to the interpreter for good.
constexpr uint64_t kEntriesJudged = 64;

// The profile of a function (created on its first call). The JIT state must exist. The state
// keeps the last one (a thread-local cache would cost a TLS lookup per call in a shared module).
jit::FunctionProfile& profile_of(VM& vm, const CodeObject& code) {
  const uint64_t hash = jit::code_hash_of(const_cast<CodeObject&>(code));
  jit::JitState& state = *vm.jit;
  if (state.last_profile && state.last_profile_hash == hash) return *state.last_profile;
  auto [it, added] = state.function_profiles.try_emplace(hash);
  if (added) it->second.key = jit::function_key(hash);
  state.last_profile = &it->second;
  state.last_profile_hash = hash;
  return it->second;
}

// The callee's frame is entered right after this hook, one level above the running frame.
void begin_function_recording(VM& vm, jit::FunctionProfile& profile, const CodeObject& code, bool counted = true) {
  if (counted) ++profile.recordings;
  if (profile.recordings >= kMaxFunctionRecordings) profile.done = true;  // the last try
  drop_pending_growth(vm);
  jit_unsettle(vm);
  vm.trace_recorder.start_function(profile.key, code.nlocals, code.nargs);
  vm.hooks.jit_recording = 1;
  vm.recording_frame_depth = vm.frames.size() + 1;
  vm.recorded_function_depth = vm.frames.size() + 2;
  vm.recorded_loop_header = kNoLoopHeader;
  vm.pending_scope_load.reset();
  vm.traced_function_key = profile.key;
}

// Whether the recording so far (up to a self-call) repeats the start of a known path.
bool repeats_known_path(const jit::Trace& now, const std::vector<jit::Trace>& paths) {
  for (const jit::Trace& known : paths) {
    if (known.ops.size() < now.ops.size() || known.pcs.size() < now.pcs.size()) continue;
    if (std::equal(now.ops.begin(), now.ops.end(), known.ops.begin()) &&
        std::equal(now.pcs.begin(), now.pcs.end(), known.pcs.begin()))
      return true;
  }
  return false;
}

// Compiles the merge of the function's recorded paths.
void compile_function_paths(VM& vm, jit::FunctionProfile& p, jit::Trace trace) {
  p.done = true;
  p.record_next = false;
  jit_say(vm, msg::kJitFunctionComplete, trace.ops.size(), trace.num_params);
  jit::mark_tail_self_calls(trace.ops);
  if (vm.hooks.trace_enabled)
    for (std::size_t i = 0; i < trace.ops.size(); ++i) jit_say(vm, msg::kJitTraceOp, i, jit::trace_op_text(trace.ops[i]));
  jit::CompileOutcome outcome;
  std::string error;
  {
    std::lock_guard lock(vm.jit_mutex);
    if (!vm.jit) return;
    outcome = vm.jit->finish_trace(std::move(trace), jit_compiles_in_background(vm));
    if (outcome == jit::CompileOutcome::Failed) error = vm.jit->last_compile_error;
    if (outcome == jit::CompileOutcome::Queued) {
      p.awaiting_code = true;  // the profile gets the code when it is ready
      return;
    }
    if (const jit::CompiledFunction* f = vm.jit->find_compiled_function(p.key)) {
      p.compiled = *f;
    } else if (outcome == jit::CompileOutcome::Compiled) {
      outcome = jit::CompileOutcome::NotCompilable;  // nothing was registered under the key
    }
  }
  switch (outcome) {
    case jit::CompileOutcome::Compiled:
      jit_say(vm, msg::kJitFunctionCompiled, p.key, p.compiled.max_slot, p.compiled.scope_guards.size());
      vm.hot_detector.mark_compiled(p.key);
      break;
    case jit::CompileOutcome::NotCompilable:
      jit_say(vm, msg::kJitFunctionCompileFailed, msg::kJitNoCompilerMessage);
      report_function_rejection(vm, p.key, msg::kJitNoCompilerMessage);
      break;
    case jit::CompileOutcome::Failed:
      jit_say(vm, msg::kJitFunctionCompileFailed, error);
      report_function_rejection(vm, p.key, error);
      break;
    case jit::CompileOutcome::Queued:
      break;
  }
}

// The traced function's own frame returns (its Return is recorded as Exit): the path joins
// the ones recorded before. A function whose branches were all seen both ways, or that was
// recorded often enough, is compiled; otherwise its next call is recorded too.
void finish_function_trace(VM& vm) {
  std::optional<jit::Trace> trace = vm.trace_recorder.finish();
  std::optional<std::string> key = std::exchange(vm.traced_function_key, std::nullopt);
  vm.hooks.jit_recording = 0;
  vm.pending_scope_load.reset();
  if (!trace || !key || !vm.jit || key->size() < 4) return;
  auto it = vm.jit->function_profiles.find(std::strtoull(key->c_str() + 3, nullptr, 16));
  if (it == vm.jit->function_profiles.end()) return;
  jit::FunctionProfile& p = it->second;
  if (trace->iterations == 0 || trace->has_fallback()) {
    jit_say(vm, msg::kJitFunctionNotCompilable);
    if (std::optional<std::string> reason = uncompilable_reason(*trace)) report_function_rejection(vm, p.key, *reason);
    p.done = true;
    return;
  }
  p.paths.push_back(std::move(*trace));
  tl::expected<jit::Trace, std::string> merged = jit::merge_function_paths(p.paths);
  if (!merged) {
    jit_say(vm, msg::kJitFunctionPathsDiffer, merged.error());
    p.paths.pop_back();
    if (p.paths.empty()) {
      report_function_rejection(vm, p.key, fmt::format(msg::kRejectPathsDiffer, merged.error()));
      p.done = true;
      return;
    }
    merged = jit::merge_function_paths(p.paths);
    if (!merged) {
      report_function_rejection(vm, p.key, fmt::format(msg::kRejectPathsDiffer, merged.error()));
      p.done = true;
      return;
    }
  }
  if (p.done || !jit::has_one_sided_branch(*merged)) {
    compile_function_paths(vm, p, std::move(*merged));
    return;
  }
  p.record_next = true;
}

// A scope name's current small integer: the closure scopes, the host's globals, then the VM's
// globals table. None when the name is unbound there or holds anything else.
std::optional<int64_t> read_scope_input_int(VM& vm, const Frame& frame, const host::HostHandle& host,
                                            std::string_view name) {
  if (const NativeScope* scope = frame.closure.get()) {
    if (std::optional<Value> v = scope_lookup(*scope, name)) {
      if (v->is_int()) return v->as_int();
      release_vm_value(vm, *v);
    }
  }
  host::HostResult<std::optional<Value>> found = host.get_global(name);
  if (found && *found) {
    if ((*found)->is_int()) return (*found)->as_int();
    release_vm_value(vm, **found);
  }
  if (auto it = vm.globals.find(name); it != vm.globals.end() && it->second.is_int()) return it->second.as_int();
  return std::nullopt;
}

// Small buffers of slots stay on the stack.
constexpr std::size_t kInlineSlots = 32;

// Runs the compiled function on the call's arguments (all small integers). True when it
// produced the call's result, which replaces the callee and the arguments on the stack.
bool run_compiled_function(VM& vm, Frame& frame, const host::HostHandle& host, jit::FunctionProfile& p,
                           const CodeObject& code, uint32_t argc) {
  OperandStack& stack = frame.stack;
  const std::size_t first_arg = stack.size() - argc;
  for (std::size_t i = first_arg; i < stack.size(); ++i)
    if (!stack[i].is_int()) return false;
  const jit::CompiledFunction& f = p.compiled;
  const std::size_t size = std::max<std::size_t>(f.max_slot + 1, code.nlocals);
  std::array<uint64_t, kInlineSlots> small{};
  std::vector<uint64_t> large;
  uint64_t* slots = small.data();
  if (size > kInlineSlots) {
    large.assign(size, 0);
    slots = large.data();
  }
  for (uint32_t i = 0; i < argc && i < size; ++i) slots[i] = static_cast<uint64_t>(stack[first_arg + i].as_int());
  if (!f.scope_guards.empty() || !f.name_guards.empty()) {
    // Name lookups may run Python code: on copies, and the code is looked up again afterwards.
    const jit::CompiledFunction copy = f;
    for (const auto& [name, word] : copy.name_guards)
      if (!scope_name_holds(vm, frame, host, name, word)) return false;
    for (const jit::ScopeInput& guard : copy.scope_guards) {
      std::optional<int64_t> now = read_scope_input_int(vm, frame, host, guard.name);
      if (!now || *now != guard.value || guard.slot >= size) return false;
      slots[guard.slot] = static_cast<uint64_t>(*now);
    }
    if (!vm.jit) return false;
    if (&profile_of(vm, code) != &p || p.compiled.entry != copy.entry) return false;
  }
  int64_t result = -1;
  {
    std::lock_guard lock(vm.jit_mutex);
    if (!vm.jit) return false;
    result = f.entry(slots, 0);
  }
  if (result == -1) {
    jit_say(vm, msg::kJitFunctionGuardFailure, p.key);
    return false;
  }
  uint64_t word = static_cast<uint64_t>(result);
  // Only immediates may come back: a word that would name an owned object is an error word.
  if (((word >> 49) & 0x3FFF) >= 0x3FFD) word = 0x7FFBFFFFFFFFFFFFULL;
  jit_say(vm, msg::kJitFunctionResult, p.key, word);
  const Value callee = stack[first_arg - 1];
  stack.resize(first_arg - 1);  // the arguments are small integers: nothing to release
  release_vm_value(vm, callee);
  stack.push_back(Value{word});
  return true;
}

// A call of a function that is neither compiled nor given up: counts it, and starts a
// recording when it turns hot or when another path of it is wanted.
[[gnu::noinline]] void function_call_slow(VM& vm, jit::FunctionProfile& p, const CodeObject& code) {
  if (!p.pure_registered) {
    p.pure_registered = true;
    if (code.is_pure) {
      std::lock_guard lock(vm.jit_mutex);
      if (vm.jit) jit::register_pure_function(vm.jit->pure_functions, p.key, code);
    }
  }
  const bool recording = vm.hooks.jit_recording != 0;
  if (recording && !p.paths.empty() && vm.traced_function_key == p.key && vm.frames.size() == vm.recording_frame_depth &&
      vm.trace_recorder.trace() && repeats_known_path(*vm.trace_recorder.trace(), p.paths)) {
    // The recorded call calls itself the way a known path did: nothing new so far. Its callee,
    // one level deeper, is recorded instead (a descent that ends at a call that returns without
    // calling itself, the base case a recursive function needs).
    vm.trace_recorder.abort();
    jit_say(vm, msg::kJitFunctionDeeper, code.name);
    begin_function_recording(vm, p, code, false);
    return;
  }
  if (!p.hot) {
    if (!vm.hot_detector.record_call(p.key)) return;
    p.hot = true;
    jit_say(vm, msg::kJitFunctionHot, code.name, p.key);
    p.record_next = true;
  }
  if (!p.record_next || recording) return;
  p.record_next = false;
  if (p.recordings == 0) jit_say(vm, msg::kJitFunctionStarted, code.name, code.nargs);
  else jit_say(vm, msg::kJitFunctionAnotherPath, code.name, p.recordings + 1);
  begin_function_recording(vm, p, code);
}

}  // namespace

void jit_stop_recording(VM& vm) {
  if (vm.jit) {
    // A pass that left its loop: a loop gathering passes is compiled from those it has.
    if (const std::optional<std::pair<uint64_t, uint64_t>> key = std::exchange(vm.jit->growing, std::nullopt))
      compile_gathered(vm, *key, vm.jit->recording_kind);
    give_function_another_try(vm);
  }
  vm.trace_recorder.abort();
  vm.hooks.jit_recording = 0;
  vm.pending_scope_load.reset();
  vm.traced_function_key.reset();
}

bool jit_call(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc, uint64_t pc) {
  (void)pc;
  if (!vm.hooks.jit_enabled || !vm.jit) return false;
  if (vm.jit->has_finished_compiles()) [[unlikely]]
    jit_collect_compiled(vm);
  OperandStack& stack = frame.stack;
  if (stack.size() < std::size_t{argc} + 1) return false;
  const CodeObject* code = code_of_function(vm, stack[stack.size() - 1 - argc]);
  if (!code) return false;
  const uint64_t serial = code->serial.value();
  if (vm.jit->settled.contains(serial, jit::JitState::kSettledCall)) return false;
  jit::FunctionProfile& p = profile_of(vm, *code);
  if (p.compiled.entry && !p.compiled.integer_constant_pcs.empty()) [[unlikely]] {
    const auto& pcs = p.compiled.integer_constant_pcs;
    if (!std::all_of(pcs.begin(), pcs.end(), [&](uint64_t at) { return integer_constant_at(*code, at); })) {
      report_function_rejection(vm, p.key, fmt::format(jit::msg::kNotAnInteger, fmt::format("at pc {}", pcs.front())));
      p.compiled.entry = nullptr;
      return false;
    }
    p.compiled.integer_constant_pcs.clear();
  }
  if (p.compiled.entry) {
    if (run_compiled_function(vm, frame, host, p, *code, argc)) {
      ++p.entries;
      return true;
    }
    // Compiled code that is mostly refused (arguments, scope values) or leaves through its side
    // exit costs more than it saves: past a number of entries the interpreter keeps the function.
    if (vm.jit && &profile_of(vm, *code) == &p && ++p.failures * 2 > ++p.entries && p.entries >= kEntriesJudged)
      p.compiled.entry = nullptr;
    return false;
  }
  if (!p.done) {
    function_call_slow(vm, p, *code);
  } else if (!vm.hooks.jit_recording) {
    // Refused, given up, compiled code dropped or still compiling: the callee's calls skip this
    // hook until something is installed (the dispatch loop's poll installs finished code) or a
    // recording starts.
    vm.jit->settled.insert(serial, jit::JitState::kSettledCall);
    code->jit_quiet.mark_calls(vm.jit_quiet_stamp);
  }
  return false;
}

void jit_backward_jump(VM& vm, const Frame& frame, uint64_t header, uint64_t pc) {
  // A counting loop's head has hooks of its own.
  if (!frame.code || (header < frame.code->bytecode.size() && frame.code->bytecode[header].op == OpCode::ForRangeInt))
    return;
  if (vm.hooks.jit_recording) {
    if (header == vm.recorded_loop_header && vm.frames.size() == vm.recording_frame_depth && !recording_function(vm)) {
      close_loop_trace(vm, frame, pc, msg::kLoopKindWhile);
      if (next_pass_wanted(vm, header)) begin_loop_recording(vm, frame, header, msg::kLoopKindWhile);
    }
    return;
  }
  use_frame_code_id(vm, frame);
  if (vm.pending_trace_header == header) {
    // A side exit of the compiled loop: the pass it left is recorded to grow the loop's tree.
    vm.pending_trace_header.reset();
    begin_loop_recording(vm, frame, header, msg::kLoopKindWhile);
    return;
  }
  if (!count_loop_head(vm, header)) {
    settle_if_idle(vm, frame, header, pc);
    return;
  }
  begin_loop_recording(vm, frame, header, msg::kLoopKindWhile);
  jit_say(vm, msg::kJitWhileStarted, header);
}

void jit_plant_tree(VM& vm, uint64_t code_id, const jit::Trace& root) {
  // A trace merged from several passes has branches of its own: it grows no more.
  if (!vm.jit || root.pcs.empty() || !jit::merge_loop_passes({root})) return;
  jit::LoopTree& tree = vm.jit->loop_trees[std::pair{code_id, root.header_pc}];
  tree = jit::LoopTree{};
  tree.passes.push_back(root);
  tree.end_pc = root.pcs.back();
  tree.wait = kSideExitsPerTry;
}

void jit_side_exit(VM& vm, const Frame& frame, uint64_t header) {
  if (!vm.jit || !frame.code || vm.hooks.jit_recording || vm.jit->growing || vm.pending_trace_header) return;
  const std::pair key{jit::code_hash_of(*frame.code.get()), header};
  auto it = vm.jit->loop_trees.find(key);
  if (it == vm.jit->loop_trees.end()) return;
  jit::LoopTree& tree = it->second;
  // A grown trace still compiling: its branch is on the way.
  if (tree.closed || ++tree.side_exits < tree.wait || vm.jit->compile_queued(key.first, key.second)) return;
  tree.side_exits = 0;
  // The head's hook starts the recording on the pass that runs again from the head.
  vm.jit->growing = key;
  vm.jit->growing_end = tree.end_pc;
  vm.pending_trace_header = header;
}

void jit_for_range_head(VM& vm, const Frame& frame, Instruction ins, uint64_t header, bool ends) {
  const uint64_t exit = header + (ins.arg & 0x7FFF);
  const auto begin_pass = [&] {
    begin_loop_recording(vm, frame, header, msg::kLoopKindForRange);
    vm.trace_recorder.loop_start = header;
    vm.trace_recorder.loop_end = exit;
    vm.trace_recorder.record_instruction(ins.op, ins.arg, true, header);
  };
  if (vm.hooks.jit_recording) {
    if (vm.frames.size() != vm.recording_frame_depth) return;
    if (recording_function(vm)) {
      // A loop inside a traced function: a trace is one straight pass, so it is not compiled.
      vm.trace_recorder.push_fallback(ins.op, header);
      return;
    }
    if (header == vm.recorded_loop_header) {
      if (ends) {
        vm.trace_recorder.record_instruction(ins.op, ins.arg, true, header);
        std::optional<jit::Trace> trace = vm.trace_recorder.finish();
        vm.hooks.jit_recording = 0;
        compile_recorded_loop(vm, std::move(trace), msg::kLoopKindForRange, frame.code.get());
        if (vm.jit && vm.jit->growing && vm.pending_trace_header == header) drop_pending_growth(vm);  // it ended
      } else {
        close_loop_trace(vm, frame, header, msg::kLoopKindForRange);
        if (next_pass_wanted(vm, header)) begin_pass();
      }
    } else {
      // A counting loop inside the recorded one: its test is a branch of the pass.
      vm.trace_recorder.record_range_head(ins.arg, !ends, header);
    }
    return;
  }
  if (ends) {
    if (vm.jit && vm.jit->growing && vm.pending_trace_header == header) {
      // The side exit was the loop's end: nothing to grow (a loop gathering passes is
      // compiled from those it has).
      drop_pending_growth(vm);
    }
    return;
  }
  if (vm.guard_failed_header == header) vm.guard_failed_header.reset();
  use_frame_code_id(vm, frame);
  if (vm.pending_trace_header == header) {
    vm.pending_trace_header.reset();
    begin_pass();
    jit_say(vm, msg::kJitForRangeStarted, header, header, exit);
    return;
  }
  if (!count_loop_head(vm, header)) {
    settle_if_idle(vm, frame, header, header);
    return;
  }
  vm.pending_trace_header = header;
  jit_say(vm, msg::kJitHotLoop, header);
}

void jit_feed_instruction(VM& vm, const Frame& frame, Instruction ins) {
  ins.op = plain_load(ins.op);  // a moved load is the LoadLocal it stands for
  jit::TraceRecorder& r = vm.trace_recorder;
  if (!r.trace()) {
    jit_stop_recording(vm);
    return;
  }
  const std::size_t depth = vm.frames.size();
  if (depth < vm.recording_frame_depth || !frame.code) {
    // The recorded code returned before its loop closed.
    report_rejection(vm, msg::kRejectLeftFrame);
    jit_stop_recording(vm);
    return;
  }
  if (depth > vm.recording_frame_depth) return;  // inside a call: the call op stands for it
  const uint64_t pc = frame.ip - 1;
  if (vm.jit && vm.jit->growing && (pc < vm.recorded_loop_header || pc > vm.jit->growing_end)) {
    jit_stop_recording(vm);  // a pass that left the loop: its side exit was the loop's end
    return;
  }
  if (vm.pending_scope_load) take_scope_load(vm, frame, *std::exchange(vm.pending_scope_load, std::nullopt), pc - 1);
  const OperandStack& stack = frame.stack;
  const CodeObject& code = *frame.code;
  switch (ins.op) {
    case OpCode::LoadConst: {
      const Value c = ins.arg < code.constants.size() ? code.constants[ins.arg].get() : kNil;
      if (c.is_int()) r.push_const_int(c.as_int(), pc);
      else if (c.is_bool()) r.push_const_int(c.as_bool() ? 1 : 0, pc);
      else if (c.is_float()) r.push_const_float(pc, c.as_float());
      else if (frame.ip < code.bytecode.size() && code.bytecode[frame.ip].op == OpCode::PopTop)
        r.push_const_int(0, pc);  // discarded at once (the nil of a statement): a placeholder is exact
      else r.push_fallback(OpCode::LoadConst, pc);  // nil, strings, objects: no trace value
      return;
    }
    case OpCode::LoadLocal: {
      const Value v = ins.arg < frame.locals.size() ? frame.locals[ins.arg] : kNil;
      if (is_function_value(v)) {
        if (!recording_function(vm)) r.note_local_callable(ins.arg, v.bits);
        stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, true, pc), ins.op);
        return;
      }
      const int kind = numeric_kind(v);
      if (kind < 0 && !recording_function(vm) && object_for_reads(v)) {
        r.record_load_object(ins.arg, pc);  // the container or instance of an item or field read
        return;
      }
      if (kind < 0) {
        stop_unrecordable(vm, ins.op);
        return;
      }
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, kind == 1, pc), ins.op);
      return;
    }
    case OpCode::GetItem:
      record_item_read(vm, frame, ins, pc);
      return;
    case OpCode::GetAttr:
      record_field_read(vm, frame, ins, pc);
      return;
    case OpCode::FloorDiv: case OpCode::Mod: {
      // A float on either side gives the float form (its result is a float, its rule another).
      // The left operand is typed by the ops that pushed it (it may be an integer past the
      // small ones, which a loop trace carries).
      const std::size_t n = stack.size();
      const int right = n >= 2 ? numeric_kind(stack[n - 1]) : -1;
      if (right < 0) {
        stop_unrecordable(vm, ins.op);
        return;
      }
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, right == 1 && !stack[n - 2].is_float(), pc), ins.op);
      return;
    }
    case OpCode::Add: case OpCode::Sub: case OpCode::Mul: case OpCode::Div: case OpCode::Neg:
    case OpCode::Eq: case OpCode::Ne: case OpCode::Lt: case OpCode::Le: case OpCode::Gt: case OpCode::Ge: {
      const int kind = stack.empty() ? -1 : numeric_kind(stack.back());
      if (kind < 0) {
        stop_unrecordable(vm, ins.op);
        return;
      }
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, kind == 1, pc), ins.op);
      return;
    }
    case OpCode::BAnd: case OpCode::BOr: case OpCode::BXor: case OpCode::LShift: case OpCode::RShift:
    case OpCode::BNot: {
      // Integers only (bools give bools, floats raise): anything else stays with the interpreter.
      const std::size_t operands = ins.op == OpCode::BNot ? 1 : 2;
      bool ints = stack.size() >= operands;
      for (std::size_t i = 1; ints && i <= operands; ++i) ints = stack.end()[-static_cast<std::ptrdiff_t>(i)].is_int();
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, ints, pc), ins.op);
      return;
    }
    case OpCode::Pow: {
      const std::size_t n = stack.size();
      const int base = n >= 2 ? numeric_kind(stack[n - 2]) : -1;
      const int exponent = n >= 2 ? numeric_kind(stack[n - 1]) : -1;
      if (base < 0 || exponent < 0) {
        stop_unrecordable(vm, ins.op);
        return;
      }
      const bool ints = stack[n - 2].is_int() && stack[n - 1].is_int();
      if (stack[n - 2].is_bool() || stack[n - 1].is_bool()) {
        r.push_fallback(OpCode::Pow, pc);  // a bool operand: left to the interpreter
        return;
      }
      r.record_pow(ints && stack[n - 1].as_int() >= 0, pc);
      return;
    }
    case OpCode::ToBool:
    case OpCode::Not: {
      // The truth of a number is its comparison with zero (a float NaN is true, as it is here).
      const int kind = stack.empty() ? -1 : numeric_kind(stack.back());
      if (kind < 0) {
        stop_unrecordable(vm, ins.op);
        return;
      }
      if (kind == 1) r.push_const_int(0, pc);
      else r.push_const_float(pc, 0.0);
      stop_on_refusal(vm, r.record_instruction(ins.op == OpCode::Not ? OpCode::Eq : OpCode::Ne, 0, kind == 1, pc), ins.op);
      return;
    }
    case OpCode::LoadScope:
      vm.pending_scope_load = ins.arg;
      return;
    case OpCode::StoreLocal:
      if (!stack.empty() && stack.back().is_float()) r.note_float_store(ins.arg, pc);
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, true, pc), ins.op);
      return;
    case OpCode::StoreScope: {
      if (ins.arg >= code.names.size()) {
        r.push_fallback(OpCode::StoreScope, pc);
        return;
      }
      const std::string& name = code.names[ins.arg];
      const auto slot = code.slotmap.find(name);
      const bool has_slot = slot != code.slotmap.end();
      r.record_store_scope(name, pc, has_slot, has_slot ? slot->second : 0, !stack.empty() && stack.back().is_float());
      return;
    }
    case OpCode::LoadGlobal:
      if (ins.arg >= code.names.size() || !is_jit_pure_builtin(code.names[ins.arg])) r.push_fallback(OpCode::LoadGlobal, pc);
      return;
    case OpCode::JumpIfFalse:
    case OpCode::JumpIfTrue: {
      const std::optional<bool> truth = stack.empty() ? std::nullopt : plain_truth(stack.back());
      if (!truth) {
        r.push_fallback(ins.op, pc);
        return;
      }
      const bool when_false = ins.op == OpCode::JumpIfFalse;
      r.record_branch_guard(*truth != when_false, when_false, pc);
      return;
    }
    case OpCode::JumpIfFalseOrPop:
    case OpCode::JumpIfTrueOrPop: {
      // `and`/`or`: a guard on a copy of the operand, which stays when the jump is taken and is
      // popped otherwise. The pop goes with the next instruction, the one the way on reaches
      // (so the instruction's own ops are the same either way, and passes down both merge).
      const std::optional<bool> truth = stack.empty() ? std::nullopt : plain_truth(stack.back());
      if (!truth) {
        r.push_fallback(ins.op, pc);
        return;
      }
      const bool when_true = ins.op == OpCode::JumpIfTrueOrPop;
      const bool taken = *truth == when_true;
      r.push_op(TraceOp::of(TraceOpKind::DupTop), pc);
      r.record_branch_guard(taken, !when_true, pc);
      if (!taken) r.push_op(TraceOp::of(TraceOpKind::PopTop), frame.ip);
      return;
    }
    case OpCode::RotTwo:
      // The trace language has no swap: a trace through one is never compiled.
      r.push_fallback(OpCode::RotTwo, pc);
      return;
    case OpCode::Call:
      record_call(vm, frame, ins.arg, pc);
      return;
    case OpCode::ForRangeInt:
      return;  // recorded by its own hook, which knows whether the loop goes on
    case OpCode::Jump:
      if (recording_function(vm) && ins.arg <= pc) {
        r.push_fallback(OpCode::Jump, pc);  // a loop inside a traced function
        return;
      }
      if (r.is_inner_back_edge(ins.arg, pc)) {
        if (!r.record_inner_back_edge(ins.arg, pc)) stop_inner_loops_too_long(vm);
        return;
      }
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, true, pc), ins.op);
      return;
    case OpCode::Return:
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, true, pc), ins.op);
      if (recording_function(vm) && !frame.has_handlers()) finish_function_trace(vm);
      return;
    case OpCode::ForRangeStep: {
      const uint64_t target = ins.arg & 0xFFFF;
      if (recording_function(vm) || (target != vm.recorded_loop_header && !r.is_inner_back_edge(target, pc))) {
        // A loop inside a traced function, or the step of a loop the recorded one is inside.
        r.push_fallback(OpCode::ForRangeStep, pc);
        return;
      }
      if (target != vm.recorded_loop_header) {
        // An inner counting loop: the step, then the way back to its head.
        const uint64_t counter = ins.arg >> 24;
        r.push_op(TraceOp::with_arg(TraceOpKind::LoadLocal, counter), pc);
        r.push_const_int(static_cast<int8_t>((ins.arg >> 16) & 0xFF), pc);
        r.push_op(TraceOp::of(TraceOpKind::AddInt), pc);
        r.push_op(TraceOp::with_arg(TraceOpKind::StoreLocal, counter), pc);
        if (!r.record_inner_back_edge(target, pc)) stop_inner_loops_too_long(vm);
        return;
      }
      r.record_instruction(ins.op, ins.arg, true, pc);  // appends the step and its LoopBack
      std::optional<jit::Trace> trace = r.finish();
      vm.hooks.jit_recording = 0;
      vm.pending_scope_load.reset();
      compile_recorded_loop(vm, std::move(trace), msg::kLoopKindForRangeStep, frame.code.get());
      return;
    }
    default:
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, true, pc), ins.op);
      return;
  }
}

}  // namespace velmor::vm
