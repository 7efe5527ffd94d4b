// The C-level records shared with the native code generator (libvelmor_jit.so), byte for byte:
// the record of functions its one entry point returns (BackendApi), the runtime's entry points
// it links compiled code against (RuntimeSymbolTable), the code store it reads and writes
// through the runtime (BackendCodeStore) and one compilation's request (BackendCompileRequest).
// The extension carries its own copy of the C++ library and the back end the shared one, so no
// C++ class, std::string, exception or RTTI query may cross: only these records, plain numbers
// and pointers to bytes. What one side allocates, that side frees: error texts are written into
// a buffer the caller owns, the bytes of a code-store entry are handed to a sink of the reader,
// and the back end's own texts stay its own until its instance is destroyed. A trace crosses in
// its stored form (encode_trace). Nothing here may change size or order without raising
// BACKEND_ABI_VERSION: the loader refuses a record of another magic, version or size.
#pragma once

#include <cstddef>
#include <cstdint>

namespace velmor::jit {

inline constexpr uint32_t BACKEND_ABI_MAGIC = 0x564C4A54;  // "VLJT"
inline constexpr uint32_t BACKEND_ABI_VERSION = 4;
// Statuses of the record's functions.
inline constexpr int32_t BACKEND_OK = 0;
inline constexpr int32_t BACKEND_FAILED = 1;       // nothing made: the message says why
inline constexpr int32_t BACKEND_BAD_REQUEST = 2;  // a request the back end cannot read
// The name of the entry point: `const BackendApi* velmor_jit_backend_api(void)`.
inline constexpr const char* kBackendApiSymbol = "velmor_jit_backend_api";

extern "C" {

// The native function of a compiled trace: the slot buffer and the recursion depth. A loop
// trace also writes, in the word before slots[0], the passes its entry completed.
using CompiledFn = int64_t (*)(uint64_t* slots, int32_t depth);

// An instance of the code generator (opaque to the runtime).
struct BackendHandle;

// The runtime entry points compiled code may call, by name (the back end defines them in its
// symbol table at these addresses: the extension is loaded with local symbols). Null: absent.
struct RuntimeSymbolTable {
  void* unbox_int;
  void* unbox_float;
  void* call_builtin;
  void* memo_lookup;
  void* memo_store;
  // int64 (int64 base, int64 exponent >= 0): the power, or INT64_MIN past the small integers.
  void* pow_int;
  // double (double, double): the C library's pow, as the interpreter's `**` computes it.
  void* pow_float;
  // Integers past the small integers in compiled loops (both or neither): int64 (word) of a
  // small integer, bool or big integer that fits 64 bits; word (int64) as a new reference.
  void* unbox_wide;
  void* box_wide;
  // word (word container, int64 index, shape): an item of an exact list or tuple, or ~0
  // (runtime_symbols.h, ItemReadFn). Null: item reads are not compiled.
  void* item_word;
  // word (word instance, type id, field << 1 | float, types version): a field of a struct
  // instance, or ~0 (runtime_symbols.h, FieldReadFn). Null: field reads are not compiled.
  void* field_word;
};

// Receives the bytes of a code-store entry; the receiver copies what it keeps.
using BackendByteSinkFn = void (*)(void* sink_context, const uint8_t* bytes, uint64_t len);

// Where compiled machine code is kept between processes, as the runtime offers it: bytes under
// key bytes. `get` returns 1 after handing the entry to `sink` once, 0 for a miss (every
// failure is one); `insert` copies key and value. The back end validates what it reads before
// it maps any of it. Neither function lets an exception out.
struct BackendCodeStore {
  void* context;
  int32_t (*get)(void* context, const uint8_t* key, uint64_t key_len, BackendByteSinkFn sink,
                 void* sink_context);
  void (*insert)(void* context, const uint8_t* key, uint64_t key_len, const uint8_t* value,
                 uint64_t value_len);
};

// One trace to compile: its stored bytes (the trace the analysis passed), the function's name
// in the module (not NUL-terminated), its kind (1: a function trace, 0: a loop trace) and the
// BACKEND_COMPILE_* flags. A quick compilation makes code soon rather than good: the back end
// neither reads nor writes the code store for it, and the same name may be compiled again,
// without the flag, for the code that replaces it. A back end may answer a quick request with
// the full code at once (it then reads and writes the store as without the flag, and answers
// the later request without the flag with the same code). `ready` (quick loop code only, else null)
// is a byte of the runtime's that turns nonzero once the code that replaces it can be
// installed: the quick code then leaves at the start of its next pass, as every
// kPassesBetweenPolls passes, once it ran one pass in that entry.
enum : uint32_t { BACKEND_COMPILE_QUICK = 1 };
struct BackendCompileRequest {
  const uint8_t* trace;
  uint64_t trace_len;
  const char* name;
  uint64_t name_len;
  uint32_t function_trace;
  uint32_t flags;
  const volatile uint8_t* ready;
};

// The code generator's functions. A function that can fail returns a status and, unless it is
// BACKEND_OK, writes its text into `message` (the caller's buffer of `capacity` bytes, a text
// cut at a character boundary to fit, NUL-terminated). No function lets an exception out.
struct BackendApi {
  uint32_t magic;        // BACKEND_ABI_MAGIC
  uint32_t abi_version;  // BACKEND_ABI_VERSION
  uint64_t size;         // sizeof(BackendApi) as the back end was built
  // The short tag of the generator (it names its code-cache entries); static.
  const char* tag;
  // A new instance linking compiled code against `symbols` (copied) into `*out`.
  int32_t (*create)(const RuntimeSymbolTable* symbols, BackendHandle** out, char* message,
                    uint64_t capacity);
  // Frees the instance and unmaps all the code it made.
  void (*destroy)(BackendHandle* backend);
  // The version text of the generator (it names its code-cache entries), NUL-terminated and
  // the instance's own while it lives.
  const char* (*version)(const BackendHandle* backend);
  // The code store used from now on (copied; null: no cache). Its context must outlive its use.
  void (*set_code_store)(BackendHandle* backend, const BackendCodeStore* store);
  // The machine code of one trace into `*code`; it stays mapped while the instance lives.
  int32_t (*compile)(BackendHandle* backend, const BackendCompileRequest* request, CompiledFn* code,
                     char* message, uint64_t capacity);
  // How many compilations were answered from the code store.
  uint64_t (*cache_hits)(const BackendHandle* backend);
};

using BackendApiFn = const BackendApi* (*)();

}  // extern "C"

static_assert(sizeof(RuntimeSymbolTable) == 88 && offsetof(RuntimeSymbolTable, field_word) == 80);
static_assert(sizeof(BackendCodeStore) == 24 && offsetof(BackendCodeStore, insert) == 16);
static_assert(sizeof(BackendCompileRequest) == 48 && offsetof(BackendCompileRequest, ready) == 40);
static_assert(sizeof(BackendApi) == 72 && offsetof(BackendApi, tag) == 16);
static_assert(offsetof(BackendApi, create) == 24 && offsetof(BackendApi, cache_hits) == 64);

}  // namespace velmor::jit
