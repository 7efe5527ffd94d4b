// The worker side of the protocol, run by `velmor worker`: requests from standard input, one
// response each on standard output, in order, until Shutdown or the end of input. Each task runs
// in a fresh pipeline: the struct types the task carries are registered first (with their
// methods rebuilt from IR, and the current declaration of each name bound to it), then the
// module globals and the captured variables become its globals, and the function is rebuilt
// from its IR and applied to the seed: a one-parameter function as an ND map of the seed (into
// nested collections, as in every mode), a two-parameter function as an ND recursion with its
// handle. Struct values cross in both directions as instances of the task's own registry.
// Output the task prints goes to standard error, so it can never mix with the frames.
#include "runtime/nd/worker_main.h"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>

#include "core/ir/ir_binary.h"
#include "runtime/compiler/unified_compiler.h"
#include "runtime/freeze/freeze_messages.h"
#include "runtime/freeze/py_frozen.h"
#include "runtime/freeze/vm_frozen.h"
#include "runtime/freeze/worker_struct_defs.h"
#include "runtime/host/broadcast_ops.h"
#include "runtime/host/nd_recur.h"
#include "runtime/nd/worker_protocol.h"
#include "runtime/pipeline/pipeline.h"
#include "runtime/pipeline/pipeline_globals.h"
#include "runtime/structs/struct_registry.h"
#include "runtime/structs/velmor_struct.h"
#include "runtime/user_types/struct_declaration.h"
#include "runtime/value/py_convert.h"
#include "runtime/value/py_error_mapping.h"
#include "runtime/value/py_ref.h"
#include "runtime/value/vm_context.h"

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

// The [body, params] of a function's IR payload as the lambda that makes the function.
tl::expected<ir::IR, std::string> lambda_of_payload(const std::vector<uint8_t>& payload) {
  ir::ByteCursor in(payload);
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
  return ir::make_op(std::move(lambda));
}

// `name = value` as a statement.
ir::IR bind_statement(const std::string& name, ir::IR value) {
  ir::OpNode bind;
  bind.opcode = ir::IROpCode::SetLocals;
  ir::NodeList targets;
  targets.push_back(ir::make_ref(name));
  bind.args.push_back(ir::make_tuple(std::move(targets)));
  bind.args.push_back(std::move(value));
  bind.args.push_back(ir::make_bool(false));
  return ir::make_op(std::move(bind));
}

// The global that holds method `j` of struct definition `i` while the types are rebuilt.
std::string method_global(std::size_t i, std::size_t j) { return fmt::format("__nd_worker_method_{}_{}__", i, j); }

// A frozen value as a Python object of this pipeline: structs become instances of its
// registry (handed over as proxies).
tl::expected<PyRef, std::string> thaw_here(pipeline::PipelineExecutor& executor, const engine::FrozenValue& value) {
  vm::VmContextScope context(executor.vm.run_context());
  auto word = freeze::frozen_to_vm_value(value);
  if (!word) return tl::unexpected(std::move(word.error()));
  PyRef object = vm::to_pyobject(*word);
  pipeline::release_pipeline_value(executor, *word);
  if (!object) return tl::unexpected(python_failure());
  return object;
}

TaskResult set_globals(pipeline::PipelineRecord& p, const NamedFrozen& named) {
  for (const auto& [name, value] : named) {
    auto object = thaw_here(*p.executor, value);
    if (!object) return tl::unexpected(std::move(object.error()));
    if (auto set = pipeline::pipeline_set_global(p, name, object->get()); !set) return tl::unexpected(set.error().text);
  }
  return engine::FrozenValue::none();
}

// Releases the defaults of fields not handed to a registry.
void release_defaults(pipeline::PipelineExecutor& executor, std::vector<structs::StructField>& fields) {
  for (structs::StructField& f : fields)
    if (f.has_default) pipeline::release_pipeline_value(executor, f.default_value);
  fields.clear();
}

// Registers one shipped type in the pipeline's registry (its methods are the functions the
// program bound to method_global(i, j)) and, when it is the current declaration of its name,
// binds the name to it. Older declarations go in too, so that their instances thaw.
TaskResult define_struct(pipeline::PipelineRecord& p, const freeze::WorkerStructDef& def, std::size_t i) {
  pipeline::PipelineExecutor& executor = *p.executor;
  structs::StructType type;
  type.name = def.name;
  type.mro.push_back(def.name);
  for (std::size_t j = 0; j < def.methods.size(); ++j) {
    const freeze::WorkerStructMethod& m = def.methods[j];
    auto function = pipeline::pipeline_get_global(p, method_global(i, j));
    if (!function || !*function) return tl::unexpected(fmt::format("the method '{}' of '{}' could not be built", m.name, def.name));
    (m.is_static ? type.static_methods : type.methods).insert_or_assign(m.name, std::move(*function));
  }
  vm::VmContextScope context(executor.vm.run_context());
  for (const freeze::WorkerStructField& f : def.fields) {
    structs::StructField field;
    field.name = f.name;
    field.check = vm::clone_type_annotation(f.annotation);
    if (f.has_default) {
      auto word = freeze::frozen_to_vm_value(f.default_value);
      if (!word) {
        release_defaults(executor, type.fields);
        return tl::unexpected(std::move(word.error()));
      }
      field.has_default = true;
      field.default_value = *word;
    }
    type.fields.push_back(std::move(field));
  }
  const uint32_t id = executor.vm.struct_registry->append_struct_type(std::move(type));
  if (def.is_current) {
    if (auto bound = vm::bind_struct_type(executor.vm, executor.host->handle(), id, def.name); !bound)
      return tl::unexpected(bound.error().display());
  }
  return engine::FrozenValue::none();
}

// The struct types of the task, older declarations first so that each name ends up meaning
// its current one; the helper globals of the methods are removed again.
TaskResult define_structs(pipeline::PipelineRecord& p, const std::vector<freeze::WorkerStructDef>& defs) {
  for (bool current : {false, true}) {
    for (std::size_t i = 0; i < defs.size(); ++i) {
      if (defs[i].is_current != current) continue;
      if (auto defined = define_struct(p, defs[i], i); !defined) return defined;
    }
  }
  pipeline::PipelineExecutor& executor = *p.executor;
  for (std::size_t i = 0; i < defs.size(); ++i) {
    for (std::size_t j = 0; j < defs[i].methods.size(); ++j) {
      auto removed = executor.host->handle().remove_global(method_global(i, j));
      if (removed && *removed) pipeline::release_pipeline_value(executor, **removed);
    }
  }
  return engine::FrozenValue::none();
}

// A result that plain freezing refuses because struct instances sit inside it (in a list,
// tuple, dict or set, or in another instance's field): the containers are walked here and each
// instance is frozen from this pipeline's registry. One depth count covers both, so a cycle
// through a container ends with an error.
TaskResult freeze_with_structs(structs::StructRegistry& registry, PyObject* o, uint32_t depth) {
  if (depth >= engine::kMaxFrozenDepth)
    return tl::unexpected(fmt::format(freeze::msg::kFreezeTooDeep, engine::kMaxFrozenDepth));
  auto items_of = [&](PyObject* sequence, std::vector<engine::FrozenValue>& out) -> TaskResult {
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
      auto item = freeze_with_structs(registry, PySequence_Fast_GET_ITEM(sequence, i), depth + 1);
      if (!item) return item;
      out.push_back(std::move(*item));
    }
    return engine::FrozenValue::none();
  };
  std::vector<engine::FrozenValue> items;
  if (structs::is_velmor_struct(o)) {
    auto word = vm::from_pyobject(o);
    if (!word) return tl::unexpected(vm::pyerr_display(word.error()));
    std::optional<structs::InstanceSnapshot> snapshot;
    if (word->is(vm::Tag::Struct)) snapshot = registry.instance_snapshot(word->index());
    auto descriptor = snapshot ? registry.struct_type_descriptor(snapshot->type_id) : std::nullopt;
    // The field values as objects, taken before the word (and with it the instance) goes.
    PyRef fields = PyRef::steal(PyList_New(0));
    const std::size_t n = descriptor ? std::min(descriptor->field_names.size(), snapshot->fields.size()) : 0;
    for (std::size_t i = 0; i < n && fields; ++i) {
      PyRef field = vm::to_pyobject(snapshot->fields[i]);
      if (!field || PyList_Append(fields.get(), field.get()) < 0) fields = PyRef();
    }
    vm::release_value(&registry, *word);
    if (!fields) return tl::unexpected(python_failure());
    if (!descriptor) return tl::unexpected(std::string("cannot freeze a struct instance this worker does not hold"));
    if (auto done = items_of(fields.get(), items); !done) return done;
    descriptor->field_names.resize(n);
    return engine::FrozenValue::structure(std::move(descriptor->name), descriptor->shape_signature,
                                          std::move(descriptor->field_names), std::move(items));
  }
  engine::FrozenKind kind;
  PyRef sequence;
  if (PyList_Check(o) || PyTuple_Check(o)) {
    kind = PyList_Check(o) ? engine::FrozenKind::List : engine::FrozenKind::Tuple;
    sequence = PyRef::steal(PySequence_Fast(o, ""));
  } else if (PyDict_Check(o)) {
    kind = engine::FrozenKind::Dict;
    // Key, value, key, value, ...: the pairs flattened in order.
    PyRef pairs = PyRef::steal(PyDict_Items(o));
    PyRef flat = PyRef::steal(PyList_New(0));
    for (Py_ssize_t i = 0; pairs && flat && i < PyList_GET_SIZE(pairs.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
      if (PyList_Append(flat.get(), PyTuple_GET_ITEM(pair, 0)) < 0 || PyList_Append(flat.get(), PyTuple_GET_ITEM(pair, 1)) < 0)
        flat = PyRef();
    }
    sequence = pairs ? std::move(flat) : PyRef();
  } else if (PyAnySet_Check(o)) {
    kind = engine::FrozenKind::Set;
    sequence = PyRef::steal(PySequence_List(o));
  } else {
    auto frozen = freeze::python_to_frozen(o);
    if (!frozen) return tl::unexpected(vm::pyerr_display(frozen.error()));
    return std::move(*frozen);
  }
  if (!sequence) return tl::unexpected(python_failure());
  if (auto done = items_of(sequence.get(), items); !done) return done;
  return engine::FrozenValue::sequence(kind, std::move(items));
}

// The task's result, frozen; struct instances in it with this pipeline's registry current.
TaskResult freeze_result(pipeline::PipelineExecutor& executor, PyObject* result) {
  auto frozen = freeze::python_to_frozen(result);
  if (frozen) return std::move(*frozen);
  vm::VmContextScope context(executor.vm.run_context());
  return freeze_with_structs(*executor.vm.struct_registry, result, 0);
}

TaskResult run_task(const WorkerTask& task) {
  if (task.names.empty() || task.names.size() > 2)
    return tl::unexpected(fmt::format("a task function takes 1 or 2 parameters, got {}", task.names.size()));
  ir::NodeList statements;
  auto lambda = lambda_of_payload(task.code);
  if (!lambda) return tl::unexpected(std::move(lambda.error()));
  statements.push_back(bind_statement(kTaskFunction, std::move(*lambda)));
  for (std::size_t i = 0; i < task.struct_defs.size(); ++i) {
    for (std::size_t j = 0; j < task.struct_defs[i].methods.size(); ++j) {
      auto method = lambda_of_payload(task.struct_defs[i].methods[j].body);
      if (!method) return tl::unexpected(std::move(method.error()));
      statements.push_back(bind_statement(method_global(i, j), std::move(*method)));
    }
  }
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
  if (!p.executor || !p.executor->host) return tl::unexpected(std::string("the task's pipeline has no host"));
  pipeline::PipelineExecutor& executor = *p.executor;
  if (auto defined = define_structs(p, task.struct_defs); !defined) return defined;
  if (auto set = set_globals(p, task.globals); !set) return set;
  if (auto set = set_globals(p, task.captures); !set) return set;
  auto function = pipeline::pipeline_get_global(p, kTaskFunction);
  if (!function || !*function) return tl::unexpected(std::string("the task's function could not be built"));
  auto seed = thaw_here(executor, task.seed);
  if (!seed) return tl::unexpected(std::move(seed.error()));
  PyRef result;
  {
    // The call runs against this pipeline's tables, as a callback from Python during its run.
    vm::VmContextScope context(executor.vm.run_context());
    if (task.names.size() == 1) {
      // ND map: the element work of every mode, which maps into a nested collection.
      result = PyRef::steal(host::broadcast_nd_map(seed->get(), function->get()));
    } else {
      PyRef handle = PyRef::steal(host::nd_vm_recur_new(function->get(), true));
      host::NdRecursionHeadroom headroom;
      if (handle) result = PyRef::steal(host::call_nd_lambda(function->get(), seed->get(), handle.get()));
    }
  }
  if (!result) return tl::unexpected(python_failure());
  return freeze_result(executor, result.get());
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
