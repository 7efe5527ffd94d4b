// The object-table event ledger: while armed, every insert, clone and release touching the slot
// of one chosen Python object writes a "TBLT" event with a label (what the VM was doing) and
// the native backtrace to standard error. It exists to find who leaks or over-releases an
// object. The armed address comes from VELMOR_TABLE_TRACE_PTR (read once, lazily) or from
// _debug_set_table_trace_ptr.
//
// Events are written by the table while it holds its own lock: nothing here may touch the
// table or run Python code.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmor::vm {

enum class TableTraceEvent { Insert, Clone, Release };

// Reads the environment the first time it is asked; afterwards one flag test.
inline bool table_trace_armed();
// Armed, and armed for this object.
inline bool table_trace_matches(const void* object);

// Traced address; arms when non-zero, disarms at 0.
void set_table_trace_ptr(uint64_t address);
// Set by the dispatch loop before each instruction while the trace is armed.
void set_table_trace_label(std::string label);
// The dispatch loop's label: "{opcode} ip={index} depth={frame depth}".
void set_table_trace_instruction(std::string_view opcode_name, uint64_t ip, uint64_t depth);

// Writes one event for slot `index`; a failed write is fatal.
void write_table_trace_event(TableTraceEvent event, uint32_t index);

// The VELMOR_TABLE_TRACE_PTR syntax: leading "0x" removed as often as it occurs, then an
// unsigned 64-bit hexadecimal number with an optional '+'. Absent when invalid.
std::optional<uint64_t> parse_table_trace_ptr(std::string_view text);

// The backtrace text of an event: the first 60 frames when VELMOR_TABLE_TRACE_WIDE is set,
// else at most 8 frames of our own code (lines that mention "velmor").
std::string table_trace_backtrace();

namespace trace_detail {
uint64_t traced_address();
// The trace's state and the object table's sharing in one word, so that the table's common
// case (the environment read, the trace not armed, no thread without the interpreter lock at
// the table) is one test of zero. The low bits are the trace's; the rest counts, in steps of
// kSharing, the stretches open in which threads without the interpreter lock may use the table
// (TableSharing, deferred_decref.h). Only the table reads the count: to the trace a non-zero
// word means "armed" only through its own bits.
enum : uint32_t { kEnvUnread = 1, kArmed = 2, kTraceBits = kEnvUnread | kArmed, kSharing = 4 };
// Hidden in the declaration too: every use then addresses the word directly rather than
// loading its address first.
[[gnu::visibility("hidden")]] extern std::atomic<uint32_t> g_state;
bool read_environment_once();
}  // namespace trace_detail

inline bool table_trace_armed() {
  const uint32_t state = trace_detail::g_state.load(std::memory_order_acquire);
  if ((state & trace_detail::kTraceBits) == 0) [[likely]]
    return false;
  if (state & trace_detail::kEnvUnread) [[unlikely]]
    return trace_detail::read_environment_once();
  return true;
}

inline bool table_trace_matches(const void* object) {
  return table_trace_armed() && reinterpret_cast<uintptr_t>(object) == trace_detail::traced_address();
}

}  // namespace velmor::vm
