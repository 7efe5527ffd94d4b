// The code generator's library seen as the runtime sees it: loaded with dlopen and driven
// through the C record its one entry point returns, with no C++ type of the runtime in
// between. Traces go in as their stored bytes, code comes back as a function pointer, failures
// as a status and a text in the caller's buffer, and code-store entries through the caller's
// functions. Needs libvelmor_jit.so (found through $VELMOR_NATIVE_DIR).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/jit/backend_abi.h"
#include "core/jit/codegen_backend.h"
#include "core/jit/runtime_symbols.h"
#include "core/jit/trace.h"
#include "engine/value_word.h"
#include "tests/cpp/jit/trace_fixtures.h"

namespace velmor::jit {
namespace {

using K = TraceOpKind;
using test::op;
using test::trace_of;

using test::box;

// The library, loaded once for the suite as the runtime loads it (local symbols).
void* library() {
  static void* handle = [] {
    const char* dir = std::getenv("VELMOR_NATIVE_DIR");
    const std::string path = std::string(dir ? dir : ".") + "/libvelmor_jit.so";
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    EXPECT_NE(h, nullptr) << dlerror();
    return h;
  }();
  return handle;
}

const BackendApi* record() {
  void* lib = library();
  if (!lib) return nullptr;
  auto entry = reinterpret_cast<BackendApiFn>(dlsym(lib, kBackendApiSymbol));
  return entry ? entry() : nullptr;
}

RuntimeSymbolTable runtime_symbols() {
  RuntimeSymbolTable s{};
  s.unbox_int = reinterpret_cast<void*>(&velmor_unbox_int);
  s.unbox_float = reinterpret_cast<void*>(&velmor_unbox_float);
  s.call_builtin = reinterpret_cast<void*>(&velmor_call_builtin);
  s.memo_lookup = reinterpret_cast<void*>(&memo_lookup);
  s.memo_store = reinterpret_cast<void*>(&memo_store);
  s.pow_int = reinterpret_cast<void*>(&pow_small_int);
  s.pow_float = reinterpret_cast<void*>(&pow_float);
  return s;
}

// A code store in the caller's memory, counting what the generator asks of it.
struct MemoryStore {
  std::map<std::vector<uint8_t>, std::vector<uint8_t>> entries;
  int gets = 0;
  int inserts = 0;

  BackendCodeStore record() {
    return {this,
            [](void* context, const uint8_t* key, uint64_t key_len, BackendByteSinkFn sink, void* sink_context) {
              auto* self = static_cast<MemoryStore*>(context);
              ++self->gets;
              auto it = self->entries.find(std::vector<uint8_t>(key, key + key_len));
              if (it == self->entries.end()) return 0;
              sink(sink_context, it->second.data(), it->second.size());
              return 1;
            },
            [](void* context, const uint8_t* key, uint64_t key_len, const uint8_t* value, uint64_t value_len) {
              auto* self = static_cast<MemoryStore*>(context);
              ++self->inserts;
              self->entries[std::vector<uint8_t>(key, key + key_len)] = std::vector<uint8_t>(value, value + value_len);
            }};
  }
};

// One instance of the generator, destroyed through the record.
struct Instance {
  const BackendApi* api;
  BackendHandle* handle = nullptr;
  explicit Instance(const BackendApi* a) : api(a) {
    const RuntimeSymbolTable symbols = runtime_symbols();
    char message[256] = {};
    EXPECT_EQ(api->create(&symbols, &handle, message, sizeof message), BACKEND_OK) << message;
  }
  ~Instance() {
    if (handle) api->destroy(handle);
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // Compiles the stored bytes; `message` gets the text of a failure.
  int32_t compile(const std::vector<uint8_t>& bytes, std::string_view name, bool function_trace, CompiledFn& code,
                  std::string& message, uint64_t capacity = 256) {
    const BackendCompileRequest request{bytes.data(), bytes.size(), name.data(), name.size(),
                                        function_trace ? 1u : 0u, 0, nullptr};
    std::vector<char> buffer(capacity + 1, '#');
    code = nullptr;
    const int32_t status = api->compile(handle, &request, &code, buffer.data(), capacity);
    EXPECT_EQ(buffer[capacity], '#') << "written past the buffer";
    // A text only comes with a failure; the buffer is left as it was on success.
    message = capacity && status != BACKEND_OK ? std::string(buffer.data(), strnlen(buffer.data(), capacity))
                                               : std::string();
    return status;
  }
};

std::vector<uint8_t> stored(const Trace& t) {
  std::vector<uint8_t> bytes;
  encode_trace(t, bytes);
  return bytes;
}

// slot 2 += slot 0 while slot 0 < slot 1, slot 0 += 1.
Trace summing_loop() {
  return trace_of({op(K::GuardInt, 0), op(K::GuardInt, 1), op(K::GuardInt, 2), op(K::LoadLocal, 0),
                   op(K::LoadLocal, 1), op(K::LtInt), op(K::GuardTrue), op(K::PopTop), op(K::LoadLocal, 2),
                   op(K::LoadLocal, 0), op(K::AddInt), op(K::StoreLocal, 2), op(K::LoadLocal, 0),
                   TraceOp::const_int(1), op(K::AddInt), op(K::StoreLocal, 0), op(K::LoopBack)},
                  {0, 1, 2});
}

TEST(BackendAbi, TheLibraryExportsOneRecordOfThisLayout) {
  void* lib = library();
  ASSERT_NE(lib, nullptr);
  const BackendApi* api = record();
  ASSERT_NE(api, nullptr);
  EXPECT_TRUE(check_backend_api(api, "libvelmor_jit.so")) << check_backend_api(api, "libvelmor_jit.so").error();
  EXPECT_STREQ(api->tag, "llvm");
  // Hidden visibility: the entry point alone, not the runtime's code it links in.
  EXPECT_EQ(dlsym(lib, "velmor_jit_backend_create"), nullptr);
  EXPECT_EQ(dlsym(lib, "velmor_unbox_int"), nullptr);

  // The loader refuses a record of another magic, version or size, or with a function missing.
  struct Case {
    void (*spoil)(BackendApi&);
    const char* error;
  };
  const Case cases[] = {
      {[](BackendApi& a) { a.magic = 0x12345678; },
       "lib.so: not a code generator of this runtime (magic 0x12345678, expected 0x564c4a54)"},
      {[](BackendApi& a) { a.abi_version = 0; },
       "lib.so: code generator interface version 0 (72-byte record), expected version 4 (72-byte record)"},
      {[](BackendApi& a) { a.size = 64; },
       "lib.so: code generator interface version 4 (64-byte record), expected version 4 (72-byte record)"},
      {[](BackendApi& a) { a.compile = nullptr; }, "lib.so: the code generator's record lacks a function"},
  };
  for (const Case& c : cases) {
    BackendApi copy = *api;
    c.spoil(copy);
    auto checked = check_backend_api(&copy, "lib.so");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error(), c.error);
  }
  EXPECT_EQ(check_backend_api(nullptr, "lib.so").error(), "lib.so: velmor_jit_backend_api returned no record");
}

TEST(BackendAbi, CompilesTracesThroughTheRecordAndTheCallersCodeStore) {
  const BackendApi* api = record();
  ASSERT_NE(api, nullptr);
  MemoryStore store;
  const BackendCodeStore store_record = store.record();
  const std::vector<uint8_t> loop = stored(summing_loop());
  std::string message;

  Instance first(api);
  ASSERT_NE(first.handle, nullptr);
  EXPECT_EQ(std::string_view(api->version(first.handle)).substr(0, 3), "14_");
  api->set_code_store(first.handle, &store_record);
  CompiledFn sum = nullptr;
  ASSERT_EQ(first.compile(loop, "trace_abi_loop", false, sum, message), BACKEND_OK) << message;
  ASSERT_NE(sum, nullptr);
  // The word before the slots takes the passes completed: ten, the eleventh leaving at its test.
  std::vector<uint64_t> slots = {~uint64_t{0}, box(0), box(10), box(0)};
  EXPECT_EQ(sum(slots.data() + 1, 0), -1);
  EXPECT_EQ(slots, (std::vector<uint64_t>{10, box(10), box(10), box(45)}));
  EXPECT_EQ(store.inserts, 1);
  EXPECT_EQ(api->cache_hits(first.handle), 0u);

  // A function trace with memoised self-calls: fib(n) = n < 2 ? n : fib(n - 1) + fib(n - 2).
  const std::vector<uint8_t> fib_bytes = stored(
      trace_of({op(K::GuardInt, 0), op(K::LoadLocal, 0), TraceOp::const_int(2), op(K::LtInt), op(K::JumpIfFalse, 7),
                op(K::LoadLocal, 0), op(K::Exit), op(K::LoadLocal, 0), TraceOp::const_int(1), op(K::SubInt),
                op(K::CallSelf, 1), op(K::LoadLocal, 0), TraceOp::const_int(2), op(K::SubInt), op(K::CallSelf, 1),
                op(K::AddInt), op(K::Exit)},
               {0}, TraceKind::Function, "fn_00000000000000ab"));
  CompiledFn fib = nullptr;
  ASSERT_EQ(first.compile(fib_bytes, "trace_abi_fib", true, fib, message), BACKEND_OK) << message;
  uint64_t slot = box(30);
  EXPECT_EQ(fib(&slot, 0), static_cast<int64_t>(box(832040)));

  // A second instance finds the loop's machine code in the store and runs it alike.
  Instance second(api);
  api->set_code_store(second.handle, &store_record);
  CompiledFn again = nullptr;
  ASSERT_EQ(second.compile(loop, "trace_abi_loop", false, again, message), BACKEND_OK) << message;
  EXPECT_EQ(api->cache_hits(second.handle), 1u);
  EXPECT_EQ(store.inserts, 2);  // the fib trace's
  slots = {~uint64_t{0}, box(3), box(6), box(100)};
  EXPECT_EQ(again(slots.data() + 1, 0), -1);
  EXPECT_EQ(slots, (std::vector<uint64_t>{3, box(6), box(6), box(112)}));
  // Without a store nothing is read or written.
  const int gets = store.gets;
  api->set_code_store(second.handle, nullptr);
  ASSERT_EQ(second.compile(loop, "trace_abi_loop_2", false, again, message), BACKEND_OK) << message;
  EXPECT_EQ(store.gets, gets);
}

TEST(BackendAbi, FailuresComeBackAsAStatusAndATextInTheCallersBuffer) {
  const BackendApi* api = record();
  ASSERT_NE(api, nullptr);
  Instance backend(api);
  ASSERT_NE(backend.handle, nullptr);
  std::vector<uint8_t> trailing = stored(summing_loop());
  trailing.push_back(0);
  Trace with_fallback = summing_loop();
  with_fallback.ops.insert(with_fallback.ops.begin() + 3, TraceOp::fallback(1));
  with_fallback.pcs.push_back(with_fallback.ops.size() - 1);
  struct Case {
    std::vector<uint8_t> bytes;
    int32_t status;
    std::string message;
  };
  const Case cases[] = {
      {{}, BACKEND_BAD_REQUEST, "code generator cannot read the trace: unexpected end of input"},
      {trailing, BACKEND_BAD_REQUEST, "code generator cannot read the trace: 1 bytes after the trace"},
      {stored(with_fallback), BACKEND_FAILED, "Trace contains fallback operations"},
  };
  for (const Case& c : cases) {
    CompiledFn code = nullptr;
    std::string message;
    EXPECT_EQ(backend.compile(c.bytes, "trace_abi_bad", false, code, message), c.status) << message;
    EXPECT_EQ(code, nullptr);
    EXPECT_EQ(message, c.message);
  }
  // A short buffer gets the start of the text; none gets nothing.
  CompiledFn code = nullptr;
  std::string message;
  EXPECT_EQ(backend.compile(stored(with_fallback), "trace_abi_bad", false, code, message, 6), BACKEND_FAILED);
  EXPECT_EQ(message, "Trace");
  EXPECT_EQ(backend.compile(stored(with_fallback), "trace_abi_bad", false, code, message, 0), BACKEND_FAILED);
  EXPECT_EQ(api->compile(backend.handle, nullptr, &code, nullptr, 0), BACKEND_BAD_REQUEST);
  // Every failure left the instance usable.
  ASSERT_EQ(backend.compile(stored(summing_loop()), "trace_abi_after", false, code, message), BACKEND_OK) << message;
  EXPECT_NE(code, nullptr);
}

}  // namespace
}  // namespace velmor::jit
