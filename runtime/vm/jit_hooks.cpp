#include "runtime/vm/jit_hooks.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/jit/hot_counter.h"
#include "core/vm/jit_pure_builtins.h"
#include "runtime/frames/func_slot.h"
#include "runtime/value/py_convert.h"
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

void begin_loop_recording(VM& vm, const Frame& frame, uint64_t header) {
  vm.trace_recorder.start_loop(header, frame.locals.size());
  vm.hooks.jit_recording = 1;
  vm.recording_depth = 0;
  vm.recording_frame_depth = vm.frames.size();
  vm.recorded_loop_header = header;
  vm.pending_scope_load.reset();
  vm.hot_detector.pending_loops().emplace(vm.current_code_id, header);
}

void compile_recorded_loop(VM& vm, std::optional<jit::Trace> trace, std::string_view kind) {
  if (!trace) return;
  jit_say(vm, msg::kJitTraceRecorded, kind, trace->ops.size(), trace->iterations, trace->int_only);
  if (vm.hooks.trace_enabled)
    for (std::size_t i = 0; i < trace->ops.size(); ++i) jit_say(vm, msg::kJitTraceOp, i, jit::trace_op_text(trace->ops[i]));
  if (!trace->compilable()) {
    jit_say(vm, msg::kJitHasFallbacks, kind);
    return;
  }
  std::optional<jit::CompileOutcome> outcome;
  {
    std::lock_guard lock(vm.jit_mutex);
    if (vm.jit) outcome = vm.jit->finish_trace(std::move(*trace));
  }
  if (!outcome) return;
  if (*outcome == jit::CompileOutcome::Compiled) jit_say(vm, msg::kJitCompiled, kind);
  else jit_say(vm, msg::kJitNotCompilable, kind);
}

// Appends the closing LoopBack, ends the recording and hands the trace on.
void close_loop_trace(VM& vm, uint64_t pc, std::string_view kind) {
  if (!vm.trace_recorder.trace()) return;
  vm.trace_recorder.push_loop_back(pc);
  std::optional<jit::Trace> trace = vm.trace_recorder.finish();
  vm.hooks.jit_recording = 0;
  vm.pending_scope_load.reset();
  compile_recorded_loop(vm, std::move(trace), kind);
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
  }
  return std::nullopt;
}

void record_call(VM& vm, const Frame& frame, uint32_t argc, uint64_t pc) {
  jit::TraceRecorder& r = vm.trace_recorder;
  const std::vector<Value>& stack = frame.stack;
  if (stack.empty()) {
    r.push_fallback(OpCode::Call, pc);
    return;
  }
  const Value callee = stack.back();
  if (is_function_value(callee)) {
    if (const CodeObject* code = code_of_function(vm, callee)) {
      r.record_call(jit::code_function_id(*const_cast<CodeObject*>(code)), argc, code->is_pure, pc);
      return;
    }
  } else if (callee.is(Tag::Handle)) {
    if (std::optional<TraceOp> op = builtin_op(callee, argc)) {
      r.push_op(std::move(*op), pc);
      return;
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
  } else if (is_function_value(v)) {
    // The call that uses it names its callee; the trace only relies on the name keeping it.
    r.note_scope_callable(name, v.bits);
  } else {
    // The trace language cannot carry this value: keep the trace from being compiled.
    r.push_fallback(OpCode::LoadScope, pc);
  }
}

// The recorder refused the instruction: the recording is over.
void stop_on_refusal(VM& vm, bool recorded) {
  if (!recorded) {
    vm.hooks.jit_recording = 0;
    vm.pending_scope_load.reset();
  }
}

}  // namespace

void jit_stop_recording(VM& vm) {
  vm.trace_recorder.abort();
  vm.hooks.jit_recording = 0;
  vm.pending_scope_load.reset();
}

void jit_backward_jump(VM& vm, const Frame& frame, uint64_t header, uint64_t pc) {
  // A counting loop's head has hooks of its own.
  if (!frame.code || (header < frame.code->bytecode.size() && frame.code->bytecode[header].op == OpCode::ForRangeInt))
    return;
  if (vm.hooks.jit_recording) {
    if (header == vm.recorded_loop_header && vm.frames.size() == vm.recording_frame_depth)
      close_loop_trace(vm, pc, msg::kLoopKindWhile);
    return;
  }
  use_frame_code_id(vm, frame);
  if (!vm.hot_detector.count_loop_header(header)) return;
  begin_loop_recording(vm, frame, header);
  jit_say(vm, msg::kJitWhileStarted, header);
}

void jit_for_range_head(VM& vm, const Frame& frame, Instruction ins, uint64_t header, bool ends) {
  const uint64_t exit = header + (ins.arg & 0x7FFF);
  if (vm.hooks.jit_recording) {
    if (vm.frames.size() != vm.recording_frame_depth) return;
    if (header == vm.recorded_loop_header) {
      if (ends) {
        vm.trace_recorder.record_instruction(ins.op, ins.arg, true, header);
        std::optional<jit::Trace> trace = vm.trace_recorder.finish();
        vm.hooks.jit_recording = 0;
        compile_recorded_loop(vm, std::move(trace), msg::kLoopKindForRange);
      } else {
        close_loop_trace(vm, header, msg::kLoopKindForRange);
      }
    } else {
      stop_on_refusal(vm, vm.trace_recorder.record_instruction(ins.op, ins.arg, true, header));
    }
    return;
  }
  if (ends) return;
  if (vm.guard_failed_header == header) vm.guard_failed_header.reset();
  use_frame_code_id(vm, frame);
  if (vm.pending_trace_header == header) {
    vm.pending_trace_header.reset();
    begin_loop_recording(vm, frame, header);
    vm.trace_recorder.loop_start = header;
    vm.trace_recorder.loop_end = exit;
    vm.trace_recorder.record_instruction(ins.op, ins.arg, true, header);
    jit_say(vm, msg::kJitForRangeStarted, header, header, exit);
    return;
  }
  if (!vm.hot_detector.count_loop_header(header)) return;
  vm.pending_trace_header = header;
  jit_say(vm, msg::kJitHotLoop, header);
}

void jit_feed_instruction(VM& vm, const Frame& frame, Instruction ins) {
  jit::TraceRecorder& r = vm.trace_recorder;
  if (!r.trace()) {
    jit_stop_recording(vm);
    return;
  }
  const std::size_t depth = vm.frames.size();
  if (depth < vm.recording_frame_depth || !frame.code) {
    // The recorded code returned before its loop closed.
    jit_stop_recording(vm);
    return;
  }
  if (depth > vm.recording_frame_depth) return;  // inside a call: the call op stands for it
  const uint64_t pc = frame.ip - 1;
  if (vm.pending_scope_load) take_scope_load(vm, frame, *std::exchange(vm.pending_scope_load, std::nullopt), pc - 1);
  const std::vector<Value>& stack = frame.stack;
  const CodeObject& code = *frame.code;
  switch (ins.op) {
    case OpCode::LoadConst: {
      const Value c = ins.arg < code.constants.size() ? code.constants[ins.arg].get() : kNil;
      if (c.is_int()) r.push_const_int(c.as_int(), pc);
      else if (c.is_bool()) r.push_const_int(c.as_bool() ? 1 : 0, pc);
      else if (c.is_float()) r.push_const_float(pc, c.as_float());
      else r.push_fallback(OpCode::LoadConst, pc);  // nil, strings, objects: no trace value
      return;
    }
    case OpCode::LoadLocal: {
      const Value v = ins.arg < frame.locals.size() ? frame.locals[ins.arg] : kNil;
      if (is_function_value(v)) {
        r.note_local_callable(ins.arg, v.bits);
        stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, true, pc));
        return;
      }
      const int kind = numeric_kind(v);
      if (kind < 0) {
        jit_stop_recording(vm);
        return;
      }
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, kind == 1, pc));
      return;
    }
    case OpCode::Add: case OpCode::Sub: case OpCode::Mul: case OpCode::Mod: case OpCode::Div:
    case OpCode::Eq: case OpCode::Ne: case OpCode::Lt: case OpCode::Le: case OpCode::Gt: case OpCode::Ge: {
      const int kind = stack.empty() ? -1 : numeric_kind(stack.back());
      if (kind < 0) {
        jit_stop_recording(vm);
        return;
      }
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, kind == 1, pc));
      return;
    }
    case OpCode::LoadScope:
      vm.pending_scope_load = ins.arg;
      return;
    case OpCode::StoreScope: {
      if (ins.arg >= code.names.size()) {
        r.push_fallback(OpCode::StoreScope, pc);
        return;
      }
      const std::string& name = code.names[ins.arg];
      const auto slot = code.slotmap.find(name);
      const bool has_slot = slot != code.slotmap.end();
      r.record_store_scope(name, pc, has_slot, has_slot ? slot->second : 0);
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
    case OpCode::RotTwo:
      // The trace language has no swap: a trace through one is never compiled.
      r.push_fallback(OpCode::RotTwo, pc);
      return;
    case OpCode::Call:
      record_call(vm, frame, ins.arg, pc);
      return;
    case OpCode::ForRangeInt:
      return;  // recorded by its own hook, which knows whether the loop goes on
    case OpCode::ForRangeStep: {
      const uint64_t target = ins.arg & 0xFFFF;
      if (target != vm.recorded_loop_header) {
        // An inner counting loop: its step would read as the end of the recorded iteration.
        r.push_fallback(OpCode::ForRangeStep, pc);
        return;
      }
      r.record_instruction(ins.op, ins.arg, true, pc);  // appends the step and its LoopBack
      std::optional<jit::Trace> trace = r.finish();
      vm.hooks.jit_recording = 0;
      vm.pending_scope_load.reset();
      compile_recorded_loop(vm, std::move(trace), msg::kLoopKindForRangeStep);
      return;
    }
    default:
      stop_on_refusal(vm, r.record_instruction(ins.op, ins.arg, true, pc));
      return;
  }
}

}  // namespace velmor::vm
