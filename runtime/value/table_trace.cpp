// Trace state is process-wide: the armed flag and address are atomics read on every table
// operation; the label sits under its own mutex because the dispatch loop rewrites it while
// other threads may be writing events.
#include "runtime/value/table_trace.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/value/fatal_error.h"
#include "runtime/value/value_messages.h"

namespace velmor::vm {
namespace {

constexpr std::string_view kEnvPtr = "VELMOR_TABLE_TRACE_PTR";
constexpr std::string_view kEnvWide = "VELMOR_TABLE_TRACE_WIDE";
constexpr std::string_view kOwnCodeMarker = "velmor";
constexpr std::size_t kWideFrames = 60;
constexpr std::size_t kOwnFrames = 8;
constexpr int kMaxCapturedFrames = 128;

using trace_detail::g_state;
std::atomic<uint64_t> g_address{0};
std::once_flag g_env_once;

struct Label {
  std::mutex mutex;
  std::string text;
};
Label& trace_label() {
  static Label* label = new Label;
  return *label;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

void read_environment() {
  const char* raw = std::getenv(kEnvPtr.data());
  if (raw && valid_utf8(raw)) {
    if (auto address = parse_table_trace_ptr(raw)) set_table_trace_ptr(*address);
  }
  g_state.fetch_and(~uint32_t{trace_detail::kEnvUnread}, std::memory_order_release);
}

// Frame names. Our own functions are hidden (the extension exports only its entry points), so
// dladdr, which reads the dynamic symbol table, knows none of them; libbacktrace (from GCC)
// reads each loaded object's full symbol table instead. Its state is made at the first event and
// kept for the life of the process, as libbacktrace requires; dladdr stays the fallback when an
// object has no symbol table.
backtrace_state* symbol_tables() {
  static backtrace_state* state =
      backtrace_create_state(nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

const char* symbol_at(uintptr_t pc) {
  const char* symbol = nullptr;
  if (backtrace_state* state = symbol_tables()) {
    backtrace_syminfo(
        state, pc,
        [](void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
          *static_cast<const char**>(data) = name;
        },
        [](void*, const char*, int) {}, &symbol);
  }
  Dl_info info;
  if (!symbol && dladdr(reinterpret_cast<void*>(pc), &info)) symbol = info.dli_sname;
  return symbol;
}

}  // namespace

namespace trace_detail {

uint64_t traced_address() { return g_address.load(std::memory_order_relaxed); }

// Kept out of line and named so that the frames of the trace machinery itself can be left out
// of the backtrace it prints.
[[gnu::noinline]] std::vector<std::string> capture_frames() {
  void* frames[kMaxCapturedFrames];
  int n = ::backtrace(frames, kMaxCapturedFrames);
  std::vector<std::string> lines;
  lines.reserve(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    std::string name(msg::kTraceUnknownFrame);
    // A return address; the call before it is the one that belongs to the frame.
    if (const char* symbol = symbol_at(reinterpret_cast<uintptr_t>(frames[i]) - 1)) {
      int status = 0;
      std::unique_ptr<char, void (*)(void*)> demangled(
          abi::__cxa_demangle(symbol, nullptr, nullptr, &status), std::free);
      name = status == 0 && demangled ? demangled.get() : symbol;
    }
    lines.push_back(fmt::format(msg::kTraceFrame, i, name));
  }
  return lines;
}

}  // namespace trace_detail

std::optional<uint64_t> parse_table_trace_ptr(std::string_view text) {
  while (text.substr(0, 2) == "0x") text.remove_prefix(2);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
    else return std::nullopt;
    if (value > (UINT64_MAX >> 4)) return std::nullopt;
    value = (value << 4) | digit;
  }
  return value;
}

namespace trace_detail {
std::atomic<uint32_t> g_state{kEnvUnread};

bool read_environment_once() {
  std::call_once(g_env_once, read_environment);
  return (g_state.load(std::memory_order_acquire) & kArmed) != 0;
}
}  // namespace trace_detail

void set_table_trace_ptr(uint64_t address) {
  g_address.store(address, std::memory_order_relaxed);
  if (address != 0)
    g_state.fetch_or(trace_detail::kArmed, std::memory_order_release);
  else
    g_state.fetch_and(~uint32_t{trace_detail::kArmed}, std::memory_order_release);
}

void set_table_trace_label(std::string label) {
  Label& l = trace_label();
  std::lock_guard<std::mutex> lock(l.mutex);
  l.text = std::move(label);
}

void set_table_trace_instruction(std::string_view opcode_name, uint64_t ip, uint64_t depth) {
  set_table_trace_label(fmt::format(msg::kTraceLabel, opcode_name, ip, depth));
}

std::string table_trace_backtrace() {
  std::vector<std::string> frames = trace_detail::capture_frames();
  bool wide = std::getenv(kEnvWide.data()) != nullptr;
  std::string out;
  std::size_t kept = 0;
  for (const std::string& line : frames) {
    if (wide) {
      if (kept == kWideFrames) break;
    } else {
      if (kept == kOwnFrames) break;
      if (line.find(kOwnCodeMarker) == std::string::npos) continue;
      if (line.find("velmor::vm::trace_detail::") != std::string::npos ||
          line.find("velmor::vm::table_trace_backtrace") != std::string::npos ||
          line.find("velmor::vm::write_table_trace_event") != std::string::npos)
        continue;
    }
    if (kept++) out += '\n';
    out += line;
  }
  return out;
}

void write_table_trace_event(TableTraceEvent event, uint32_t index) {
  std::string label;
  {
    Label& l = trace_label();
    std::lock_guard<std::mutex> lock(l.mutex);
    label = l.text;
  }
  const std::string backtrace = table_trace_backtrace();
  std::string text = event == TableTraceEvent::Insert  ? fmt::format(msg::kTraceInsert, index, label, backtrace)
                     : event == TableTraceEvent::Clone ? fmt::format(msg::kTraceClone, index, label, backtrace)
                                                       : fmt::format(msg::kTraceRelease, index, label, backtrace);
  flockfile(stderr);
  bool ok = fwrite(text.data(), 1, text.size(), stderr) == text.size() && fflush(stderr) == 0;
  funlockfile(stderr);
  if (!ok) fatal_error(msg::kTraceWriteFailed);
}

}  // namespace velmor::vm
