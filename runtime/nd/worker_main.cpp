// The worker side of the protocol, run by `velmor worker`: requests from standard input, one
// response each on standard output, in order, until Shutdown or the end of input. Each task runs
// in a fresh pipeline: the module globals and the captured variables become its globals, the
// function is rebuilt from its IR and called on the seed (a two-parameter function as an ND
// recursion with its handle). Output the task prints goes to standard error, so it can never
// mix with the frames.
#include "runtime/nd/worker_main.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/ir/ir_binary.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/freeze/py_frozen.h"
#include "runtime/host/nd_recur.h"
#include "runtime/pipeline/pipeline.h"
#include "runtime/pipeline/pipeline_globals.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/py_ref.h"

namespace velmor::nd {
namespace {

using vm::PyRef;

constexpr const char* kTaskFunction = "__nd_worker_task__";

// Reads exactly `n` bytes; false at the end of input or on an error.
bool read_exact(int fd, uint8_t* data, std::size_t n) {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = read(fd, data + done, n - done);
    if (got > 0) done += static_cast<std::size_t>(got);
    else if (got < 0 && errno == EINTR) continue;
    else return false;
  }
  return true;
}

bool write_all(int fd, const std::vector<uint8_t>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = write(fd, bytes.data() + done, bytes.size() - done);
    if (put > 0) done += static_cast<std::size_t>(put);
    else if (put < 0 && errno == EINTR) continue;
    else return false;
  }
  return true;
}

// "Type: message" of the pending Python error, which is cleared.
std::string python_failure() {
  vm::PyError error = vm::PyError::fetch();
  return vm::pyerr_display(error);
}

using TaskResult = tl::expected<engine::FrozenValue, std::string>;

TaskResult set_globals(pipeline::PipelineRecord& p, const NamedFrozen& named) {
  for (const auto& [name, value] : named) {
    auto object = freeze::frozen_to_python(value);
    if (!object) return tl::unexpected(vm::pyerr_display(object.error()));
    if (auto set = pipeline::pipeline_set_global(p, name, object->get()); !set) return tl::unexpected(set.error().text);
  }
  return engine::FrozenValue::none();
}

TaskResult run_task(const WorkerTask& task) {
  if (!task.struct_defs.empty()) return tl::unexpected(std::string("struct types are not supported by this worker"));
  if (task.names.empty() || task.names.size() > 2)
    return tl::unexpected(fmt::format("a task function takes 1 or 2 parameters, got {}", task.names.size()));
  ir::ByteCursor in(task.code);
  auto count = ir::decode_varint(in);
  auto body = count ? ir::ir_read_binary(in) : tl::unexpected(count.error());
  auto params = body ? ir::ir_read_binary(in) : tl::unexpected(body.error());
  if (!count || *count != 2 || !params)
    return tl::unexpected(fmt::format("cannot decode the task's code: {}",
                                      params ? "unexpected layout" : ir::decode_error_text(params.error())));
  ir::OpNode lambda;
  lambda.opcode = ir::IROpCode::OpLambda;
  lambda.args.push_back(std::move(*params));
  lambda.args.push_back(std::move(*body));
  ir::OpNode bind;
  bind.opcode = ir::IROpCode::SetLocals;
  ir::NodeList targets;
  targets.push_back(ir::make_ref(kTaskFunction));
  bind.args.push_back(ir::make_tuple(std::move(targets)));
  bind.args.push_back(ir::make_op(std::move(lambda)));
  bind.args.push_back(ir::make_bool(false));
  ir::NodeList statements;
  statements.push_back(ir::make_op(std::move(bind)));
  ir::IR program = ir::make_program(std::move(statements));

  auto record = pipeline::pipeline_new();
  if (!record) return tl::unexpected(record.error());
  pipeline::PipelineRecord& p = **record;
  compiler::UnifiedCompiler unified = compiler::new_unified_compiler();
  auto code = compiler::compile_program(unified, program);
  if (!code) return tl::unexpected(vm::pyerr_display(code.error()));
  auto ran = pipeline::pipeline_execute_code(p, std::move(*code), "");
  if (!ran) return tl::unexpected(ran.error());
  vm::drop_value(*ran);
  if (auto set = set_globals(p, task.globals); !set) return set;
  if (auto set = set_globals(p, task.captures); !set) return set;
  auto function = pipeline::pipeline_get_global(p, kTaskFunction);
  if (!function || !*function) return tl::unexpected(std::string("the task's function could not be built"));
  auto seed = freeze::frozen_to_python(task.seed);
  if (!seed) return tl::unexpected(vm::pyerr_display(seed.error()));
  PyRef result;
  if (task.names.size() == 1) {
    result = PyRef::steal(PyObject_CallOneArg(function->get(), seed->get()));
  } else {
    PyRef handle = PyRef::steal(host::nd_vm_recur_new(function->get(), true));
    host::NdRecursionHeadroom headroom;
    if (handle) result = PyRef::steal(host::call_nd_lambda(function->get(), seed->get(), handle.get()));
  }
  if (!result) return tl::unexpected(python_failure());
  auto frozen = freeze::python_to_frozen(result.get());
  if (!frozen) return tl::unexpected(vm::pyerr_display(frozen.error()));
  return std::move(*frozen);
}

}  // namespace

int serve_worker(int in_fd, int out_fd) {
  std::vector<uint8_t> payload;
  for (;;) {
    uint8_t header[4];
    if (!read_exact(in_fd, header, 4)) return 0;
    const uint32_t length = frame_length(header);
    WorkerResponse response;
    if (length > kMaxFrameBytes) {
      // The request is read off and refused, so the stream stays in step.
      uint8_t sink[65536];
      for (uint32_t left = length; left > 0;) {
        const uint32_t n = std::min<uint32_t>(left, sizeof sink);
        if (!read_exact(in_fd, sink, n)) return 0;
        left -= n;
      }
      response = ErrResponse{fmt::format("message too large: {} bytes (max {})", length, kMaxFrameBytes)};
    } else {
      payload.resize(length);
      if (!read_exact(in_fd, payload.data(), length)) return 0;
      auto request = decode_request(payload);
      if (!request) {
        response = ErrResponse{fmt::format("worker recv: {}", request.error())};
      } else if (std::holds_alternative<ShutdownRequest>(*request)) {
        return 0;
      } else if (std::holds_alternative<PingRequest>(*request)) {
        response = PongResponse{};
      } else {
        TaskResult r = run_task(std::get<WorkerTask>(*request));
        if (r) response = OkResponse{std::move(*r)};
        else response = ErrResponse{std::move(r.error())};
      }
    }
    auto frame = encode_response_frame(response);
    if (!frame) frame = encode_response_frame(ErrResponse{frame.error()});
    if (!frame || !write_all(out_fd, *frame)) return 1;
  }
}

}  // namespace velmor::nd
