// The trace recorder: turns the instructions the interpreter executes into a Trace. It has no
// control of its own; the VM calls one hook per executed instruction (or a dedicated hook for
// loads, stores, branches and calls) while a recording is on. It promotes scope names to
// numbered slots, notes the assumptions compiled code relies on (slot types, branch
// directions, function values), caps the trace length, and refuses what it cannot express:
// such an instruction becomes a Fallback, which keeps the trace from being compiled, or ends
// the recording. Used by one thread (the VM's); takes no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unordered_map>
#include <unordered_set>

#include "core/jit/trace.h"
#include "core/vm/name_hash.h"
#include "core/vm/opcode.h"

namespace velmor::jit {

inline constexpr uint64_t kMaxTraceOps = 10000;
// Passes of inner loops one recording follows before it gives up: the pass of an outer loop is
// recorded whole, inner loops included, and an inner loop that runs for long keeps the
// interpreter on its slow recording road all that time.
inline constexpr uint64_t kMaxInnerPasses = uint64_t{1} << 16;

class TraceRecorder {
 public:
  std::optional<uint64_t> loop_start;
  std::optional<uint64_t> loop_end;

  bool recording() const { return recording_; }
  const std::optional<Trace>& trace() const { return trace_; }

  void start_loop(uint64_t header_pc, uint64_t num_locals);
  void start_function(std::string func_id, uint64_t num_locals, uint64_t num_params);

  // False when the recording must stop (the trace is then dropped or there was none).
  bool record_instruction(vm::OpCode op, uint32_t arg, bool is_int, uint64_t pc);
  // `**` of the two values on top: `integer_result` when both were integers and the exponent
  // was not negative (the interpreter's result then is an integer).
  void record_pow(bool integer_result, uint64_t pc);
  // The head test of a counting loop inside the recorded one (`continues`: the test held).
  void record_range_head(uint32_t arg, bool continues, uint64_t pc);
  // The way back of a loop inside the recorded one (a while loop's backward Jump, a counting
  // loop's step) to its head `target`. A pass of the inner loop that repeats one recorded
  // before, op for op, is dropped again: the pass recorded holds each way through the inner
  // loop once, and the loop passes merge (merge_loop_passes) into a trace with the inner loop
  // in it. False when the recording must stop (the inner loops ran too long).
  bool record_inner_back_edge(uint64_t target, uint64_t pc);
  // Whether a Jump from `pc` to `target` goes back to the head of a loop inside the recorded one.
  bool is_inner_back_edge(uint64_t target, uint64_t pc) const;
  void push_const_int(int64_t value, uint64_t pc);
  void push_const_float(uint64_t pc, double value);
  void push_fallback(vm::OpCode op, uint64_t pc);
  void push_op(TraceOp op, uint64_t pc);
  void push_loop_back(uint64_t pc);
  void record_branch_guard(bool taken, bool jumps_when_false, uint64_t pc);
  bool record_call(std::string_view func_id, uint64_t num_args, bool callee_is_pure, uint64_t pc);
  bool record_load_scope(std::string_view name, int64_t value, uint64_t pc);
  // A scope name read as a float: its scope input holds the float's bits, and its slot is a
  // float slot.
  bool record_load_scope_float(std::string_view name, uint64_t bits, uint64_t pc);
  // `is_float`: the stored value is a float (a slot first met by a float store is a float slot).
  std::pair<bool, uint64_t> record_store_scope(std::string_view name, uint64_t pc, bool has_local_slot,
                                               uint64_t local_slot, bool is_float = false);
  // A float stored into a local slot the pass has not met yet: the slot is a float slot.
  void note_float_store(uint64_t slot, uint64_t pc);
  void note_scope_callable(std::string_view name, uint64_t word);
  // A local holding an exact list or tuple, read by a loop trace: its word goes on the stack
  // for the item read that uses it. A later store into the slot is refused (by the analysis).
  void record_load_object(uint64_t slot, uint64_t pc);
  // `c[i]` of an exact list or tuple (`container`: kItemOfList or kItemOfTuple) whose item, as
  // the interpreter found it, is an integer or (`is_float`) a float.
  void record_item(uint64_t container, bool is_float, uint64_t pc);
  // `p.x` of a struct instance (its word pushed by record_load_object) of type `type_id`, whose
  // field `field` the interpreter found to be an integer or (`is_float`) a float, while the
  // struct types were at `types_version`.
  void record_field(uint64_t type_id, uint64_t field, uint64_t types_version, bool is_float, uint64_t pc);
  void note_local_callable(uint64_t slot, uint64_t word);

  // Stops recording and hands the trace over, or nothing: none was recorded, or it relies on a
  // function value that it then overwrote (a guarded name stored, a callable slot stored). Every scope name the pass writes is
  // listed among the trace's scope inputs with its slot (the compiled loop carries such names
  // in slots and stores them back when it leaves).
  std::optional<Trace> finish();
  // Drops any trace and stops recording.
  void abort();

 private:
  void append(TraceOp op, uint64_t pc);
  void use_slot(uint64_t slot);
  // The slot of a promoted scope name (created on first use).
  uint64_t promoted_slot(std::string_view name);
  // Marks a slot typed by the guard just appended; false when it was typed already.
  bool first_typing(uint64_t slot);
  void begin(Trace trace, uint64_t num_locals);
  // Drops the inner-loop pass just closed at `end` when the same pass was recorded before.
  void drop_repeated_inner_pass(uint64_t target, uint64_t pc, std::size_t end);

  std::optional<Trace> trace_;
  std::vector<bool> slot_seen_;
  std::unordered_map<std::string, uint64_t, NameHash, NameEqual> name_slots_;
  std::unordered_set<std::string, NameHash, NameEqual> written_names_;
  std::unordered_set<uint64_t> typed_promoted_slots_;
  uint64_t next_slot_ = 0;
  // The inner-loop passes kept, by the hash of their ops and pcs (the index of their first op).
  std::unordered_multimap<uint64_t, std::size_t> inner_passes_;
  uint64_t inner_back_edges_ = 0;
  bool recording_ = false;
};

// Turns every CallSelf followed (past DupTop and PopTop) by Exit into a TailCallSelf.
void mark_tail_self_calls(std::vector<TraceOp>& ops);

}  // namespace velmor::jit
