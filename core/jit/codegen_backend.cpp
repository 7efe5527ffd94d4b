#include "core/jit/codegen_backend.h"

#include <fmt/format.h>

#include <array>

#include "core/jit/codegen_messages.h"

namespace velmor::jit {
namespace {

// The generated code reads the byte as a plain one.
static_assert(sizeof(std::atomic<uint8_t>) == 1 && std::atomic<uint8_t>::is_always_lock_free);

using Fail = tl::unexpected<std::string>;

// The text of a failed call of the record (its own, or the status when it wrote none).
std::string failure_text(int32_t status, const char* message) {
  if (message[0]) return std::string(message);
  return fmt::format(msg::kBackendStatus, status);
}

// The code store as the generator reads it. Nothing may leave these two as an exception: the
// generator's frames are below them.
int32_t store_get(void* context, const uint8_t* key, uint64_t key_len, BackendByteSinkFn sink,
                  void* sink_context) noexcept {
  try {
    std::optional<std::vector<uint8_t>> bytes = static_cast<CodeStore*>(context)->get({key, key_len});
    if (!bytes) return 0;
    sink(sink_context, bytes->data(), bytes->size());
    return 1;
  } catch (...) {
    return 0;
  }
}

void store_insert(void* context, const uint8_t* key, uint64_t key_len, const uint8_t* value,
                  uint64_t value_len) noexcept {
  try {
    static_cast<CodeStore*>(context)->insert({key, key_len}, {value, value_len});
  } catch (...) {
    // An entry not written is a later miss.
  }
}

}  // namespace

tl::expected<std::unique_ptr<CodegenBackend>, std::string> CodegenBackend::create(const BackendApi& api,
                                                                                 const RuntimeSymbolTable& symbols) {
  std::array<char, kBackendMessageCapacity> message{};
  BackendHandle* handle = nullptr;
  const int32_t status = api.create(&symbols, &handle, message.data(), message.size());
  if (status != BACKEND_OK || !handle) return Fail(failure_text(status, message.data()));
  return std::unique_ptr<CodegenBackend>(new CodegenBackend(api, handle));
}

CodegenBackend::~CodegenBackend() { api_.destroy(handle_); }

tl::expected<CompiledFn, std::string> CodegenBackend::compile(const CompileRequest& request) {
  std::vector<uint8_t> trace;
  encode_trace(*request.trace, trace);
  const BackendCompileRequest c_request{trace.data(), trace.size(), request.name.data(), request.name.size(),
                                        request.function_trace ? 1u : 0u,
                                        request.quick ? uint32_t{BACKEND_COMPILE_QUICK} : 0u,
                                        request.quick && request.ready
                                            ? reinterpret_cast<const volatile uint8_t*>(request.ready)
                                            : nullptr};
  std::array<char, kBackendMessageCapacity> message{};
  CompiledFn code = nullptr;
  const int32_t status = api_.compile(handle_, &c_request, &code, message.data(), message.size());
  if (status != BACKEND_OK || !code) return Fail(failure_text(status, message.data()));
  return code;
}

void CodegenBackend::set_code_store(CodeStore* store) {
  if (!store) {
    api_.set_code_store(handle_, nullptr);
    return;
  }
  const BackendCodeStore c_store{store, &store_get, &store_insert};
  api_.set_code_store(handle_, &c_store);
}

tl::expected<void, std::string> check_backend_api(const BackendApi* api, std::string_view path) {
  // The first three fields keep their places in every version of the record.
  if (!api) return Fail(fmt::format(msg::kBackendNoRecord, path, kBackendApiSymbol));
  if (api->magic != BACKEND_ABI_MAGIC) return Fail(fmt::format(msg::kBackendBadMagic, path, api->magic, BACKEND_ABI_MAGIC));
  if (api->abi_version != BACKEND_ABI_VERSION || api->size != sizeof(BackendApi))
    return Fail(fmt::format(msg::kBackendBadVersion, path, api->abi_version, api->size, BACKEND_ABI_VERSION,
                            sizeof(BackendApi)));
  if (!api->tag || !api->create || !api->destroy || !api->version || !api->set_code_store || !api->compile ||
      !api->cache_hits)
    return Fail(fmt::format(msg::kBackendIncomplete, path));
  return {};
}

}  // namespace velmor::jit
