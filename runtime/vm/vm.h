// VM: the state of one virtual machine, everything the dispatch loop needs besides the running
// frame, the code object and the host: suspended caller frames and the frame pool, the VM's
// own globals table, the user-type registries and function table, the observation switches
// (trace, profile, stack check, debugger, JIT), positions and the context of the last error,
// and the shared interrupt flag.
//
// A VM is used by one thread at a time, with the interpreter lock held. Only `interrupt` and
// the escaped-closure list are built for other threads. A VM keeps what its runs leave behind
// (globals, registries, switches, counters); each run resets only its per-run parts.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <tsl/ordered_map.h>

#include "core/jit/hot_counter.h"
#include "core/jit/jit_state.h"
#include "core/jit/trace_recorder.h"
#include "core/vm/name_hash.h"
#include "core/vm/opcode.h"
#include "engine/cells/heap_cell.h"
#include "runtime/enums/enum_registry.h"
#include "runtime/enums/enum_symbol_table.h"
#include "runtime/frames/frame.h"
#include "runtime/frames/func_slot.h"
#include "runtime/frames/function_table.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/traits/trait_registry.h"
#include "runtime/vm/adaptive/method_sites.h"
#include "runtime/vm/attribute_names.h"
#include "runtime/vm/call_record_stack.h"
#include "runtime/vm/jit_quiet_heads.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/value.h"
#include "runtime/value/vm_context.h"
#include "runtime/value/vm_error.h"

namespace velmor::host {
struct HostHandle;
}  // namespace velmor::host

namespace velmor::vm {

inline constexpr uint32_t kDefaultHotThreshold = 100;
inline constexpr uint64_t kDefaultMemoryLimit = uint64_t{2048} << 20;
inline constexpr uint64_t kClosureSweepThreshold = 64;
inline constexpr std::size_t kOperatorCallableCount = 11;
// Present in the environment (whatever its value) switches the operand-stack check on.
inline constexpr const char* kStackCheckEnv = "VELMOR_VM_STACK_CHECK";

// Where LoadScope / LoadGlobal last found one name of one code object, so that the next run
// of the instruction reads the entry directly instead of hashing the name through every map.
// `scope_stamp` is the stamp the frame's closure scope showed (0: the frame had none); a
// remembered entry is trusted only after its key is compared with the name again.
// HostGlobal: the name was bound in the Globals map that ends the frame's scope chain (a
// builtin, a host global) and neither the scope nor the VM's globals table had it; the entry
// holds while the names epoch and the table's size are those it was made under.
// Global and HostGlobal entries also keep the place of the bound value in its map: while the
// names epoch shows the number it was made under, no map has gained or lost a name, so the
// place still holds the name's current value (a store replaces values where they stand), and
// a frame of the same code (by serial) whose scope shows the same stamp finds the name there.
enum class NameCacheWhere : uint8_t { None = 0, SelfBinding = 1, Binding = 2, Global = 3, HostGlobal = 4 };
struct NameCacheEntry {
  const void* code = nullptr;
  uint64_t scope_stamp = 0;
  uint32_t name_index = 0;
  uint32_t position = 0;  // index of the entry in its map's insertion order
  NameCacheWhere where = NameCacheWhere::None;
  uint64_t names_epoch = 0;           // HostGlobal: host::current_names_epoch() when made
  uint64_t vm_globals_size = 0;       // HostGlobal: the size of the VM's globals table then
  const void* host_globals = nullptr; // HostGlobal: the Globals map the name was found in
  const Value* value = nullptr;       // Global, HostGlobal: the bound value's place (else null)
  uint64_t code_serial = 0;           // with `value`: the code object's serial
};
inline constexpr std::size_t kNameCacheSize = 512;  // a power of two

// The self-binding a LoadScope last read in one code object (a function calling itself by its
// own name), by name index: `slot` is the bound cell. While the scope shows `scope_stamp` it has
// neither gained nor lost a name (nor replaced a self-binding), so the binding is still that
// cell, and the scope's weak reference to it keeps the cell's memory. Holds no reference.
struct SelfReadEntry {
  uint64_t scope_stamp = 0;  // 0: empty (scope stamps start at 1)
  uint64_t code_serial = 0;
  FuncSlot* slot = nullptr;
  uint32_t name_index = 0;
};
inline constexpr std::size_t kSelfReadCacheSize = 8;  // a power of two

// A StoreScope of code run without a closure scope (module level), remembered: the name's local
// slot and its position in the VM's globals table. The code is held so that its address is not
// reused while remembered; a position is trusted only while the table's entry there has the name.
struct StoreCacheEntry {
  CodeRef code;
  uint32_t name_index = 0;
  uint32_t position = 0;
  uint64_t slot = 0;
  // The standalone host's Globals map the name was last stored into and the entry's position
  // there (trusted, as `position`, only while the entry there has the name).
  const void* host_globals = nullptr;
  uint32_t host_position = 0;
};
inline constexpr std::size_t kStoreCacheSize = 64;  // a power of two

// A call record copied out of a run, owning its name.
struct CallSite {
  std::string name;
  uint32_t start_byte = 0;
};

// What a failed run leaves for VM.get_last_error_context.
struct ErrorContext {
  std::string error_type;
  std::string message;
  std::vector<CallSite> call_stack;
  uint32_t start_byte = 0;
};

// The VM's globals table: insertion-ordered; every entry owns one reference to its value.
using VmGlobals = tsl::ordered_map<std::string, Value, NameHash, NameEqual>;

// A slot-map entry a closure made without a scope may capture, and whether the globals table
// held its name under the names epoch `checked_epoch` (0: not asked yet). The table gains and
// loses names only with a new epoch, so an answer stands while the epoch does.
struct CaptureCandidate {
  const SlotMap::value_type* entry;
  uint64_t checked_epoch = 0;
  bool in_globals = false;
};
// The candidates of one code: `all` its whole slot map, `unmirrored` (codes with many slots,
// for frames outside any block) the entries whose slot is not mirrored into the globals table
// anyway. Each list is made when first needed; the code is held so that the key stays its own.
struct CaptureCandidates {
  CodeRef code;
  std::optional<std::vector<CaptureCandidate>> all;
  std::optional<std::vector<CaptureCandidate>> unmirrored;
};

// The byte switches read by the dispatch loop, in their fixed order. `debug_armed` mirrors
// whether a debugger callback is set, so that one word test tells the loop whether any
// per-instruction observation is on.
struct HookSwitches {
  uint8_t trace_enabled = 0;
  uint8_t profile_enabled = 0;
  uint8_t stack_check_enabled = 0;
  uint8_t jit_enabled = 0;
  uint8_t jit_recording = 0;
  uint8_t read_only_capture = 0;
  uint8_t step_mode = 0;
  uint8_t debug_armed = 0;

  // Any switch that makes the loop do work before an instruction.
  bool observing() const;
};
static_assert(sizeof(HookSwitches) == 8);

namespace hook_detail {
constexpr uint64_t byte_mask(unsigned index) { return uint64_t{0xFF} << (8 * index); }
// trace, profile, stack check, recording, debugger.
inline constexpr uint64_t kObservingMask = byte_mask(0) | byte_mask(1) | byte_mask(2) | byte_mask(4) | byte_mask(7);
}  // namespace hook_detail

inline bool HookSwitches::observing() const {
  uint64_t word;
  std::memcpy(&word, this, sizeof word);
  return (word & hook_detail::kObservingMask) != 0;
}

// A mutex-guarded list that remembers when an operation failed while holding the lock; from
// then on the list is treated as unusable (takers get nothing) but the VM stays usable.
struct EscapedClosures {
  std::mutex mutex;
  bool broken = false;
  std::vector<WeakCellRef<FuncSlot>> closures;
};

// A result still owed to an ND recursion handle's memo: when the frame entered at `frame_depth`
// (the length of `frames` before the call) returns, its value is stored under `key` (when
// `store`) and the handle's running-call count goes down again.
struct PendingNdStore {
  bool store = false;
  PyRef key;
  PyRef handle;
  std::size_t frame_depth = 0;
};

class VM {
 public:
  VM();
  ~VM();
  VM(const VM&) = delete;
  VM& operator=(const VM&) = delete;

  // Execution stacks. `frames` holds the suspended callers of the running frame, innermost
  // last; the running frame itself is held by the dispatch loop.
  FrameStack frames;
  FramePool frame_pool;
  std::vector<PendingNdStore> pending_nd_stores;

  // Names and Python callables.
  VmGlobals globals;
  // Names a frame above the bottom one stored in `globals` since the bottom frame last ran:
  // what the bottom frame's mirroring locals take over when a call returns to it.
  std::vector<std::string> globals_written_above;
  // Per code that made a closure without a scope: the slot-map entries such a closure may
  // capture, with what the globals table answered for each (function_creation.cpp).
  std::unordered_map<const CodeObject*, CaptureCandidates> capture_candidates;
  PyRef context;
  PyRef iter_fn;
  PyRef operator_module;
  // operator.add, sub, mul, truediv, floordiv, mod, pow, lt, le, gt, ge: the host's operator
  // callables 0 to 10.
  std::array<PyRef, kOperatorCallableCount> operator_fns;
  PyRef contains_fn;
  PyRef nd_empty_topos_cache;
  PyRef builtin_set_cache;
  // The int object that the last dict store of an int past the small ints made, and its value:
  // the stores of one value into a dict a loop fills (`d[k] = i` for each k) share one object,
  // as Python's own stores of one int do, rather than making one each.
  PyRef stored_int;
  int64_t stored_int_value = 0;

  // Observation. Profile counts by opcode number (0 unused); a zero count is an opcode never
  // counted.
  std::array<uint64_t, kOpCodeCount + 1> profile_counts{};
  uint64_t current_code_id = 0;
  uint32_t hot_threshold = kDefaultHotThreshold;
  // Loop-trace bookkeeping of the backward-jump hooks, and the key of the function being
  // traced / waiting for its trace (set by the call hook, cleared when the trace ends).
  std::optional<uint64_t> pending_trace_header;
  std::optional<uint64_t> guard_failed_header;
  std::optional<std::string> traced_function_key;
  std::optional<std::string> pending_function_trace;
  // The JIT: the VM's own hot counters, the recorder, and the JIT state behind its mutex
  // (present while the JIT is on). `recording_frame_depth` is the frame depth of the code being
  // recorded: only its own instructions feed the recorder. A LoadScope seen while recording
  // leaves its name here; the recorder takes the loaded value before the next instruction.
  jit::HotCounter hot_detector;
  jit::TraceRecorder trace_recorder;
  std::mutex jit_mutex;
  std::optional<jit::JitState> jit;
  uint64_t recording_frame_depth = 0;
  std::optional<uint32_t> pending_scope_load;
  // The counting-loop header whose compiled code just ran: its next arrival is interpreted.
  uint64_t jit_resume_header = ~uint64_t{0};
  // The stamp of the JIT's quiet marks on code objects (JitQuietMarks); a new one whenever
  // what the JIT settled may have gone stale. No mark holds it while the JIT is off.
  uint64_t jit_quiet_stamp = ~uint64_t{0};
  // The loop heads the JIT put in their quiet form, put back by jit_unsettle.
  JitQuietHeads jit_quiet_heads;

  // Remembered name lookups (name_instructions.cpp); any entry may be stale.
  std::array<NameCacheEntry, kNameCacheSize> name_cache{};
  std::array<SelfReadEntry, kSelfReadCacheSize> self_reads{};
  // Attribute names as Python str objects (attribute_instructions.cpp).
  AttributeNameCache attribute_names;
  // What CallMethod sites remembered of the struct types they met (method_calls.cpp).
  adaptive::MethodSiteCache method_sites;

  // Positions, errors and source.
  CallRecordStack call_stack;
  std::optional<std::string> source;
  std::string source_name;
  std::optional<ErrorContext> last_error;

  // Debugger.
  PyRef debug_callback;
  std::unordered_set<uint32_t> debug_breakpoints;
  uint32_t debug_paused = 0;
  uint32_t debug_pause_start_byte = 0;
  uint64_t step_depth = 0;

  // User types, functions and per-run tables.
  FunctionTable functions;
  std::shared_ptr<structs::StructRegistry> struct_registry;
  std::unordered_map<PyObject*, uint32_t> struct_type_ids;
  traits::TraitRegistry trait_registry;
  enums::EnumRegistry enum_registry;
  enums::EnumSymbolTable interned_names;
  std::unordered_map<PyObject*, uint32_t> enum_type_ids;
  // The method tables of the unit variants this VM's unions declared (by qualified name); its
  // runs hand them to the thread. Empty until a union with methods is declared.
  VariantMethodRegistry variant_methods;
  std::vector<std::vector<std::string>> block_name_lists;
  std::shared_ptr<std::atomic<bool>> interrupt;
  std::unordered_set<uint64_t> warm_started_loops;
  // Struct types still to be bound to their names as globals (type id, name).
  std::vector<std::pair<uint32_t, std::string>> pending_struct_bindings;
  // Instances an ND recursion call hands to its lambda inside a parallel callback, with all
  // they reach (the reachability walk's list); emptied when an outermost run starts.
  std::vector<uint32_t> reachable_scratch;
  EscapedClosures escaped_closures;
  uint64_t closure_sweep_threshold = kClosureSweepThreshold;

  // Scalars of the loop and its hooks.
  uint64_t recorded_loop_header = 0;
  uint64_t recorded_function_depth = 0;  // frame depth at which a recorded function trace ends
  uint64_t memory_limit = kDefaultMemoryLimit;  // stored only; no instruction checks it
  uint64_t instruction_count = 0;               // over the VM's life; never reset
  uint32_t current_start_byte = 0;
  // The operand-stack check's view of the previous instruction: the stack length and frame
  // depth before it, its opcode (0: nothing to compare) and its source position.
  uint64_t stack_check_prev_len = 0;
  uint64_t stack_check_prev_depth = 0;
  uint8_t stack_check_prev_op = 0;
  uint64_t stack_check_prev_start_byte = 0;
  uint64_t capture_watermark = 0;
  HookSwitches hooks;

  // The thread-context record that points the thread at this VM's tables.
  VmContext run_context() const;

  // Remembered module-level stores (name_instructions.cpp); any entry may be stale.
  std::array<StoreCacheEntry, kStoreCacheSize> store_cache{};

  // The first frame of an outermost run (execution.cpp): made and emptied where it stands, its
  // buffers kept from run to run. Busy while a run uses it; a run nested on the same VM takes
  // its first frame from the pool instead.
  Frame first_frame;
  bool first_frame_busy = false;

  // The host of the run whose running frame is in a call into Python (call_into_python); null
  // otherwise. A Velmor function that Python calls back meanwhile runs on this VM with it.
  const host::HostHandle* python_call_host = nullptr;
  // The frame and call stacks a run nested on this VM by call_code last used, kept for the next
  // one; while such a run is in progress they hold the stacks of the run it interrupted. (A
  // callback's run, call_code_nested, nests on `frames` and `call_stack` themselves.)
  FrameStack nested_frames;
  CallRecordStack nested_calls;
  // The first frame of a run nested on this VM, as first_frame is the outermost run's: a run
  // nested in that one takes its first frame from the pool.
  Frame nested_first_frame;
  bool nested_first_frame_busy = false;
};

// Switches the JIT on with a hot threshold / off (threshold back to 100, recording stopped).
// No trace compiler is attached yet: the switch is kept so that callers and the Python class
// behave, and the loop runs every instruction itself.
void enable_jit(VM& vm, uint32_t threshold);
void disable_jit(VM& vm);
void set_current_code_id(VM& vm, uint64_t id);

// The debugger callback; None or an empty reference removes it.
void set_debug_callback(VM& vm, PyRef callback);

// Fills last_error from the error, `call_stack` and `current_start_byte` (kinds 0 to 14).
void record_vm_error(VM& vm, const VMError& error);
// Remembers a store into `vm.globals` made while a frame lies below the running one.
void note_global_written_above(VM& vm, std::string_view name);

// Releases a value the VM owned: struct words through the VM's registry.
// Empties a container of the VM's state between runs; one already empty is left alone (clearing
// an empty hash table still walks its buckets).
template <class T>
void clear_if_used(T& container) {
  if (!container.empty()) container.clear();
}

void release_vm_value(VM& vm, Value v);

// Drops the context objects and captured bindings of the function table, then empties the
// globals table (values released by tag).
void release_vm_functions(VM& vm);

// Remembers a closure that escaped a run.
void note_escaped_closure(VM& vm, WeakCellRef<FuncSlot> closure);
// The escaped closures, moved out (empty when the list's lock was marked broken).
std::vector<WeakCellRef<FuncSlot>> take_escaped_closures(VM& vm);

// Collector visits: the Python objects of the function table and of closures and handles in
// the globals table. Returns the first non-zero visit.
int traverse_vm(const VM& vm, visitproc visit, void* arg);

}  // namespace velmor::vm
