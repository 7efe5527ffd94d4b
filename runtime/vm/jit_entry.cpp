#include "runtime/vm/jit_entry.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <Python.h>

#include "core/jit/cache_files.h"
#include "core/jit/codegen_backend.h"
#include "core/jit/compile_worker.h"
#include "core/jit/hot_counter.h"
#include "core/jit/jit_state.h"
#include "core/jit/runtime_symbols.h"
#include "runtime/value/object_table.h"
#include "runtime/value/py_convert.h"
#include "runtime/vm/dispatch_loop.h"
#include "runtime/vm/instructions/name_instructions.h"
#include "runtime/vm/jit_hooks.h"
#include "runtime/vm/jit_messages.h"

namespace velmor::vm {
namespace {

// Entries in a row that ran no pass (the first check failed at once); past this the loop is
// left to the interpreter for good.
constexpr uint32_t kFruitlessLimit = 64;
// Entries of a compiled loop judged together, and the fewest passes per entry (on average, as
// its machine code reports them) for which running it beats the interpreter: an entry (checks,
// slot copies, the pass interpreted after a side exit) costs about as much as a few
// interpreted passes. Passes are counted, not timed, so a program gets the same judgement on
// any processor, loaded or not, and under an emulator.
constexpr uint32_t kLoopEntriesJudged = 64;
constexpr uint64_t kFewestPassesPerEntry = 8;
constexpr std::string_view kWarmStart = "[JIT] Warm-start: {} loop at {} loaded from cache\n";


// A big integer that fits 64 bits (compiled loops with wide integers take it in a register).
bool is_wide_int(Value v) { return v.is(Tag::BigInt) && mpz_fits_slong_p(v.as_bigint()->value) != 0; }

// The conversions compiled loops call at their entry and exits.
int64_t unbox_wide_word(uint64_t word) {
  const Value v{word};
  if (v.is_int()) return v.as_int();
  if (v.is_bool()) return v.as_bool() ? 1 : 0;
  if (is_wide_int(v)) return mpz_get_si(v.as_bigint()->value);
  return 0;
}
uint64_t box_wide_word(int64_t value) { return value_from_int(value).bits; }
[[maybe_unused]] const bool kWideConversionsSet = (jit::set_wide_int_conversions(&unbox_wide_word, &box_wide_word), true);

// The item read of compiled loops (jit::ItemReadFn). The container is a local's handle, which
// the frame holds while the loop runs; the item stays the container's (a small integer or a
// float is a word of its own). Runs no Python code.
uint64_t compiled_item_word(uint64_t container_word, int64_t index, uint64_t shape) {
  const Value container{container_word};
  if (!container.is(Tag::Handle)) return jit::kItemReadFailed;
  ObjectTable::Visit visit(object_table());
  PyObject* c = visit.borrow(container.index());
  if (!c) return jit::kItemReadFailed;
  const bool tuple = (shape & 1) != 0;
  if (tuple ? !PyTuple_CheckExact(c) : !PyList_CheckExact(c)) return jit::kItemReadFailed;
  const Py_ssize_t size = Py_SIZE(c);
  if (index < 0) index += size;
  if (index < 0 || index >= size) return jit::kItemReadFailed;
  PyObject* item = tuple ? PyTuple_GET_ITEM(c, index) : PyList_GET_ITEM(c, index);
  if ((shape & 2) != 0) {
    // A NaN keeps its object in the interpreter: not a float word.
    if (!PyFloat_CheckExact(item) || PyFloat_AS_DOUBLE(item) != PyFloat_AS_DOUBLE(item)) return jit::kItemReadFailed;
    return value_from_float(PyFloat_AS_DOUBLE(item)).bits;
  }
  Value word;
  return exact_small_int_word(item, word) ? word.bits : jit::kItemReadFailed;
}
[[maybe_unused]] const bool kItemReaderSet = (jit::set_item_reader(&compiled_item_word), true);

// The struct registry of the VM whose compiled loop runs on this thread (compiled code has no
// VM of its own to ask).
thread_local const structs::StructRegistry* t_loop_registry = nullptr;

// The field read of compiled loops (jit::FieldReadFn). The instance is a local's, held by the
// frame; an integer or float field is a word of its own.
uint64_t compiled_field_word(uint64_t instance_word, uint64_t type_id, uint64_t field_and_kind, uint64_t types_version) {
  const structs::StructRegistry* registry = t_loop_registry;
  const Value instance{instance_word};
  if (!registry || registry->is_child() || !instance.is(Tag::Struct) || registry->types_version() != types_version)
    return jit::kItemReadFailed;
  const structs::InstanceSlot* slot = registry->live_slot(instance.index());
  const uint64_t field = field_and_kind >> 1;
  if (!slot || slot->type_id != type_id || field >= slot->fields.size()) return jit::kItemReadFailed;
  const Value v = slot->fields[field];
  const bool fits = (field_and_kind & 1) != 0 ? v.is_float() : v.is_int();
  return fits ? v.bits : jit::kItemReadFailed;
}
[[maybe_unused]] const bool kFieldReaderSet = (jit::set_field_reader(&compiled_field_word), true);

bool entry_holds(Value v, jit::EntryRule rule, bool wide) {
  switch (rule) {
    case jit::EntryRule::Int: return v.is_int() || (wide && is_wide_int(v));
    case jit::EntryRule::IntOrBool: return v.is_int() || v.is_bool() || (wide && is_wide_int(v));
    case jit::EntryRule::Float: return v.is_float();
  }
  return false;
}

// Failed entry checks in a row after which a loop's header is skipped for a while; the wait
// doubles with every such run of failures, up to the last figure.
constexpr uint32_t kFailedEntryLimit = 16;
constexpr uint32_t kFirstSkip = 4096;
constexpr uint32_t kLongestSkip = 1u << 20;

// The index of a name in the frame's name table, or none.
std::optional<uint32_t> name_index_of(const Frame& frame, const std::string& name) {
  if (!frame.code) return std::nullopt;
  const auto& names = frame.code->names;
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == name) return static_cast<uint32_t>(i);
  return std::nullopt;
}

// A scope name a compiled loop writes, as found on entry.
struct CarriedEntry {
  uint32_t name_index = 0;
  uint64_t slot = 0;
  uint64_t word = 0;
};

// Reads the current values of the names the loop writes. Each must hold a value of its slot's
// type (a small integer, or a float): storing another such value over it later is a plain
// store that runs no Python code. False when one does not.
bool read_carried_names(VM& vm, Frame& frame, const host::HostHandle& host, const std::vector<jit::CarriedName>& names,
                        std::vector<CarriedEntry>& out) {
  for (const jit::CarriedName& c : names) {
    std::optional<uint32_t> index = name_index_of(frame, c.name);
    if (!index) return false;
    tl::expected<Value, VMError> v = load_scope(vm, frame, host, *index);
    if (!v) return false;
    const bool fits = c.is_float ? v->is_float() : v->is_int();
    const uint64_t word = v->bits;
    release_value(*v);
    if (!fits) return false;
    out.push_back(CarriedEntry{*index, c.slot, word});
  }
  return true;
}

// A compiled loop given up at run time (its entries were not worth it): its trace leaves the
// trace cache too, or every later run would load it and give it up again.
void give_up_loop(VM& vm, jit::CompiledLoop& loop, uint64_t code_id, uint64_t header) {
  loop.abandoned = true;
  if (!vm.jit->trace_cache.enabled) return;
  if (std::optional<std::filesystem::path> path = vm.jit->trace_cache.file_path(code_id, header))
    jit::cache_files::remove_file(*path);
}

// Runs the compiled loop at `header` of the frame's code; true when it ran.
bool run_compiled_loop(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header, std::string_view kind,
                       int64_t& returned) {
  if (!frame.code || vm.hooks.jit_recording || !vm.jit) return false;
  if (vm.jit->has_finished_compiles()) [[unlikely]]
    jit_collect_compiled(vm);
  const CodeObject& code = *frame.code;
  const uint64_t code_id = jit::code_hash_of(*frame.code.get());
  // A head the JIT state had no code for (as of its epoch), or one being skipped, costs these
  // compares and no lock.
  jit::LoopHead& head = vm.jit->loop_heads.at(code_id, header);
  if (head.no_code && head.epoch == vm.jit->epoch()) return false;
  if (head.skips > 0) {
    --head.skips;
    return false;
  }
  auto miss = [&] {
    jit::LoopHead& h = vm.jit->loop_heads.at(code_id, header);
    h.no_code = true;
    h.epoch = vm.jit->epoch();
    return false;
  };
  // An entry check failed: after a run of such failures the header is skipped for a while.
  auto refused = [&] {
    jit::LoopHead& h = vm.jit->loop_heads.at(code_id, header);
    if (++h.refusals >= kFailedEntryLimit) {
      h.refusals = 0;
      h.backoff = h.backoff == 0 ? kFirstSkip : std::min(h.backoff * 2, kLongestSkip);
      h.skips = h.backoff;
    }
    return false;
  };
  // A plain loop entered before (as of the epoch) runs without the lock: the JIT state changes
  // only on this thread, under the interpreter lock this thread holds, and every change that
  // could install or drop a loop moves the epoch.
  jit::CompiledLoop* loop = head.loop_epoch == vm.jit->epoch() ? head.plain : nullptr;
  if (loop && loop->abandoned) loop = nullptr;
  std::vector<CarriedEntry> carried;
  std::unique_lock lock(vm.jit_mutex, std::defer_lock);
  if (!loop) {
    lock.lock();
    if (!vm.jit) return false;
    loop = vm.jit->find_loop(code_id, header);
    if (!loop) {
      // The first arrival at a loop header: its trace may be in the trace cache.
      if (!vm.jit->load_cached_trace(code_id, header, jit_compiles_in_background(vm))) return miss();
      if (std::optional<jit::Trace> root = vm.jit->trace_cache.read(code_id, header)) jit_plant_tree(vm, code_id, *root);
      vm.hot_detector.mark_compiled(jit::loop_key(code_id, header));
      vm.jit->hot_loop_heads.emplace(code_id, header);  // never counted again
      if (vm.hooks.trace_enabled) fmt::print(stderr, kWarmStart, kind, header);
      loop = vm.jit->find_loop(code_id, header);
      if (!loop) return miss();  // queued: installed when it is ready
    }
    if (loop->abandoned) return miss();
    if (!loop->name_guards.empty() || !loop->scope_inputs.empty() || !loop->float_inputs.empty() ||
        !loop->carried.empty()) {
      // Name lookups may run Python code, which may come back into this VM: they run unlocked,
      // on copies, and the loop is looked up again afterwards.
      const auto guards = loop->name_guards;
      const auto inputs = loop->scope_inputs;
      const auto carried_names = loop->carried;
      const auto float_inputs = loop->float_inputs;
      lock.unlock();
      for (const jit::ScopeInput& in : float_inputs)
        if (!scope_name_holds(vm, frame, host, in.name, static_cast<uint64_t>(in.value))) return false;
      for (const auto& [name, word] : guards)
        if (!scope_name_holds(vm, frame, host, name, word)) return false;
      for (const jit::ScopeInput& in : inputs)
        if (!word::fits_small_int(in.value) || !scope_name_holds(vm, frame, host, in.name, small_int(in.value).bits))
          return false;
      const bool carried_fit = read_carried_names(vm, frame, host, carried_names, carried);
      lock.lock();
      if (!vm.jit) return false;
      // A written name holding something else (a string, a bool) may keep doing so.
      if (!carried_fit) return refused();
      loop = vm.jit->find_loop(code_id, header);
      if (!loop || loop->abandoned || loop->name_guards != guards || loop->scope_inputs != inputs ||
          loop->carried != carried_names || loop->float_inputs != float_inputs)
        return false;
    }
    if (loop->constants == jit::CompiledLoop::Check::Pending) {
      bool ok = true;
      for (uint64_t pc : loop->integer_constant_pcs) ok = ok && integer_constant_at(code, pc);
      loop->constants = ok ? jit::CompiledLoop::Check::Passed : jit::CompiledLoop::Check::Refused;
      if (!ok) loop->abandoned = true;
    }
    if (loop->constants != jit::CompiledLoop::Check::Passed) return false;
    if (loop->name_guards.empty() && loop->scope_inputs.empty() && loop->float_inputs.empty() && loop->carried.empty()) {
      jit::LoopHead& h = vm.jit->loop_heads.at(code_id, header);
      h.plain = loop;
      h.loop_epoch = vm.jit->epoch();
    }
  }

  LocalSlots& locals = frame.locals;
  for (const auto& [slot, word] : loop->callable_slots)
    if (slot >= locals.size() || locals[slot].bits != word) return refused();

  const std::size_t size = loop->max_slot ? *loop->max_slot + 1 : 0;
  // Small loops keep their slot array on the stack. The word before it takes the passes the
  // machine code completed.
  uint64_t inline_words[33];
  std::vector<uint64_t> heap_words;
  uint64_t* words = inline_words;
  if (size > 32) {
    heap_words.assign(size + 1, 0);
    words = heap_words.data();
  }
  words[0] = 0;
  uint64_t* const slots = words + 1;
  for (std::size_t s = 0; s < size; ++s) slots[s] = s < locals.size() && s < loop->num_locals ? locals[s].bits : 0;
  for (const jit::ScopeInput& in : loop->scope_inputs)
    if (in.slot < size) slots[in.slot] = small_int(in.value).bits;
  for (const jit::ScopeInput& in : loop->float_inputs)
    if (in.slot < size) slots[in.slot] = static_cast<uint64_t>(in.value);
  for (const CarriedEntry& c : carried)
    if (c.slot < size) slots[c.slot] = c.word;
  for (const auto& [slot, rule] : loop->entry_rules) {
    if (slot >= loop->num_locals) continue;  // promoted scope values and inlined temporaries
    if (slot >= locals.size() || !entry_holds(locals[slot], rule, loop->wide_ints)) return refused();
  }
  // (A name read above may have run code that took the head's place in the table.)
  (lock.owns_lock() ? vm.jit->loop_heads.at(code_id, header) : head).refusals = 0;

  {
    // Field reads find the VM's struct types through the thread (the loop calls no Python code).
    const structs::StructRegistry* outer = std::exchange(t_loop_registry, vm.struct_registry.get());
    returned = loop->code(slots, 0);
    t_loop_registry = outer;
  }
  loop->judged_passes += words[0];
  if (returned == jit::kPollExit) {
    // The loop left for the poll: the interpreter's next instruction reaches it.
    vm.instruction_count |= kInterruptPollMask;
  }

  bool changed = false;
  if (!carried.empty()) {
    // The names the loop changed, through the scope store the interpreter uses; it runs no
    // Python code (a number replaces a number) and takes no JIT lock.
    for (const CarriedEntry& c : carried) {
      if (c.slot >= size || slots[c.slot] == c.word) continue;
      frame.stack.push_back(Value{slots[c.slot]});
      [[maybe_unused]] auto stored = store_scope(vm, frame, host, c.name_index);  // fails only without memory
      changed = true;
    }
  }
  for (const auto& [slot, rule] : loop->entry_rules) {
    if (slot >= loop->num_locals || slot >= locals.size()) continue;
    const Value now{slots[slot]};
    if (now.bits == locals[slot].bits) continue;
    // Only a big integer among the values a compiled loop takes holds a reference.
    if (!locals[slot].is_int() && !locals[slot].is_float() && !locals[slot].is_bool()) release_value(locals[slot]);
    locals[slot] = now;
    changed = true;
  }
  if (changed) {
    loop->fruitless = 0;
  } else if (++loop->fruitless >= kFruitlessLimit) {
    give_up_loop(vm, *loop, code_id, header);
  }
  if (++loop->judged_entries >= kLoopEntriesJudged) {
    if (loop->judged_passes < kLoopEntriesJudged * kFewestPassesPerEntry) {
      give_up_loop(vm, *loop, code_id, header);
      if (vm.jit->report && kind == msg::kLoopKindWhile)
        fmt::print(stderr, msg::kJitWhileLoopAbandoned, header, loop->judged_passes, loop->judged_entries);
      else if (vm.jit->report)
        fmt::print(stderr, msg::kJitLoopAbandoned, header, loop->judged_passes, loop->judged_entries);
    }
    loop->judged_entries = 0;
    loop->judged_passes = 0;
  }
  return true;
}

}  // namespace

bool integer_constant_at(const CodeObject& code, uint64_t pc) {
  if (pc >= code.bytecode.size() || code.bytecode[pc].op != OpCode::LoadConst) return false;
  const uint32_t index = code.bytecode[pc].arg;
  return index < code.constants.size() && code.constants[index].get().is_int();
}

bool jit_compiles_in_background(const VM& vm) {
  if (vm.hooks.trace_enabled || !vm.jit || !vm.jit->background) return false;
  // Before the C library's exit handlers run, the worker stops (see compile_worker.h).
  static const bool exit_hook = (Py_AtExit(&jit::stop_compiles_for_exit), true);
  (void)exit_hook;
  return true;
}

void jit_collect_compiled(VM& vm) {
  std::lock_guard lock(vm.jit_mutex);
  if (!vm.jit) return;
  vm.jit->collect_compiled();
  jit_unsettle(vm);  // installed code may be for a head or callee settled meanwhile
}

bool scope_name_holds(VM& vm, Frame& frame, const host::HostHandle& host, const std::string& name, uint64_t word) {
  if (!frame.code) return false;
  const auto& names = frame.code->names;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != name) continue;
    tl::expected<Value, VMError> v = load_scope(vm, frame, host, static_cast<uint32_t>(i));
    if (!v) return false;
    const bool same = v->bits == word;
    release_value(*v);
    return same;
  }
  return false;
}

bool jit_enter_while_loop(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header) {
  int64_t returned = 0;
  if (!run_compiled_loop(vm, frame, host, header, "while", returned)) return false;
  if (vm.hooks.trace_enabled) fmt::print(stderr, msg::kJitExecutedWhile, header);
  if (returned == -1) jit_side_exit(vm, frame, header);
  return true;
}

bool jit_enter_for_range_loop(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header) {
  if (vm.jit_resume_header == header) {
    vm.jit_resume_header = ~uint64_t{0};
    return false;
  }
  int64_t returned = 0;
  if (!run_compiled_loop(vm, frame, host, header, "for-range", returned)) return false;
  if (vm.hooks.trace_enabled) fmt::print(stderr, msg::kJitExecutedForRange, header, returned == -1);
  vm.jit_resume_header = header;
  if (returned == -1) jit_side_exit(vm, frame, header);
  return true;
}

namespace {

// Code at least this long gets no quiet mark for one head (JitQuietMarks keeps its pc in 24 bits).
constexpr std::size_t kQuietHeadCodeLimit = std::size_t{1} << 24;

// Whether the JIT settled the loop head `header` of the frame's code (or is off), its quiet
// marks having not answered. A settled head takes its quiet form at `site` (the head's hook
// site) and its one-head mark (after a new stamp, or after another head took its place), so
// that it pays this call once rather than once per pass.
bool head_settled_unmarked(VM& vm, const Frame& frame, uint64_t header, uint64_t site) {
  if (!vm.hooks.jit_enabled) return true;
  const CodeObject& code = *frame.code;
  if (!vm.jit || !vm.jit->settled.contains(code.serial.value(), header)) return false;
  jit_quiet_head(vm, frame.code, site);
  if (code.bytecode.size() < kQuietHeadCodeLimit) code.jit_quiet.mark_head(vm.jit_quiet_stamp, header);
  return true;
}

}  // namespace

void jit_quiet_head(VM& vm, const CodeRef& code, uint64_t site) {
  if (!code || site >= code->bytecode.size()) return;
  const OpCode generic = code->bytecode[site].op;
  if (generic == OpCode::Jump && code->bytecode[site].arg <= site)
    vm.jit_quiet_heads.quiet(code, site, generic, kJumpBackQuietOp);
  else if (generic == OpCode::ForRangeInt)
    vm.jit_quiet_heads.quiet(code, site, generic, kForRangeIntQuietOp);
}

void jit_while_head(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header, uint64_t pc) {
  if (head_settled_unmarked(vm, frame, header, pc)) return;
  // A compiled loop that ran has nothing for the head's hook (its head is hot and has code)
  // unless it left by a guard whose pass is to be recorded.
  if (!jit_enter_while_loop(vm, frame, host, header) || vm.pending_trace_header || vm.hooks.jit_recording)
    jit_backward_jump(vm, frame, header, pc);
}

bool jit_counting_head(VM& vm, Frame& frame, const host::HostHandle& host, uint64_t header, bool ends) {
  const CodeObject& code = *frame.code;
  if (head_settled_unmarked(vm, frame, header, header)) return false;
  if (!ends && jit_enter_for_range_loop(vm, frame, host, header)) return true;
  jit_for_range_head(vm, frame, code.bytecode[header], header, ends);
  return false;
}

bool jit_code_call(VM& vm, Frame& frame, const host::HostHandle& host, uint32_t argc, uint64_t pc) {
  return !jit_call_settled(vm, frame.stack, argc) && jit_call(vm, frame, host, argc, pc);
}

}  // namespace velmor::vm
