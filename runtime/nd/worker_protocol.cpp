/*
 * Turns the requests and responses of the worker pipe into bytes and back. Encoding appends the
 * variant index and then the members to one buffer, and the finished payload gets its length
 * header last; decoding takes a payload without that header and walks it with a single cursor.
 * Nothing in the bytes names a field, so each reader must take the members in exactly the order
 * its writer put them, and a change to one side needs the same change to the other. The first
 * failure on either side ends the whole message and comes back as error text, so no half-built
 * message reaches the caller.
 */
#include "runtime/nd/worker_protocol.h"

#include <fmt/format.h>

#include "core/ir/binary_primitives.h"
#include "engine/frozen_messages.h"

namespace velmor::nd {
namespace {

using engine::FrozenValue;
using ir::ByteBuffer;
using ir::ByteCursor;
using ir::DecodeError;

// Decoding errors carry the texts of the frozen-value encoding.
std::string decode_text(DecodeError e) {
  // InvalidValue has no case of its own: the unknown tags, unknown request indexes and too deep
  // annotations reported below all come out through the default as the unknown-variant text.
  switch (e) {
    case DecodeError::UnexpectedEnd: return std::string(engine::msg::kFrozenUnexpectedEnd);
    case DecodeError::MalformedVarint: return std::string(engine::msg::kFrozenBadVarint);
    case DecodeError::InvalidBool: return std::string(engine::msg::kFrozenBadBool);
    case DecodeError::InvalidUtf8: return std::string(engine::msg::kFrozenBadUtf8);
    default: return std::string(engine::msg::kFrozenUnknownVariant);
  }
}

// Result of one step, used by the writers too: a value, or an error already turned into text.
template <class T>
using Read = tl::expected<T, std::string>;

// Expands to three statements and declares both `var` and `var_r` in the surrounding scope. It
// therefore needs braces inside a switch case, a name not yet used in that scope, and an
// expression that yields a value, so a Read<void> has to be tested by hand. The `return` leaves
// the enclosing function or lambda.
#define ND_TRY(var, expr)                                                      \
  auto var##_r = (expr);                                                       \
  if (!var##_r) return tl::unexpected(std::string(var##_r.error()));           \
  auto var = std::move(*var##_r)

// Same as ND_TRY, for the ir decoders, whose error is a DecodeError that still has to be turned
// into text.
#define ND_TRY_DECODE(var, expr)                                               \
  auto var##_r = (expr);                                                       \
  if (!var##_r) return tl::unexpected(decode_text(var##_r.error()));           \
  auto var = std::move(*var##_r)

// On failure the bytes written earlier stay in `out`; the encoders then return the error before
// framing, so a partial payload is dropped with its buffer.
Read<void> write_frozen(ByteBuffer& out, const FrozenValue& v) {
  if (auto ok = engine::frozen_value_write(v, out); !ok)
    return tl::unexpected(std::string(engine::frozen_error_text(ok.error())));
  return {};
}

Read<FrozenValue> read_frozen(ByteCursor& in) {
  auto v = engine::frozen_value_read(in);
  if (!v) return tl::unexpected(std::string(engine::frozen_error_text(v.error())));
  return std::move(*v);
}

// Pairs go out in their given order, and a repeated name is written again rather than merged;
// read_named restores the same sequence.
Read<void> write_named(ByteBuffer& out, const NamedFrozen& named) {
  ir::write_varint(out, named.size());
  for (const auto& [name, value] : named) {
    ir::write_text(out, name);
    if (auto ok = write_frozen(out, value); !ok) return ok;
  }
  return {};
}

void write_strings(ByteBuffer& out, const std::vector<std::string>& items) {
  ir::write_varint(out, items.size());
  for (const std::string& s : items) ir::write_text(out, s);
}

// A count read from the input can never exceed the bytes left: every item takes at least one.
Read<uint64_t> read_count(ByteCursor& in) {
  ND_TRY_DECODE(n, ir::decode_varint(in));
  // Must come before the callers' reserve(n): it limits the room they ask for to one item per byte
  // left. With 3 bytes left, a count of 4 fails here instead of in the loop.
  if (n > in.remaining()) return tl::unexpected(decode_text(DecodeError::UnexpectedEnd));
  return n;
}

Read<NamedFrozen> read_named(ByteCursor& in) {
  ND_TRY(n, read_count(in));
  NamedFrozen out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    ND_TRY_DECODE(name, ir::decode_string(in));
    ND_TRY(value, read_frozen(in));
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

Read<std::vector<std::string>> read_strings(ByteCursor& in) {
  ND_TRY(n, read_count(in));
  std::vector<std::string> out;
  out.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    ND_TRY_DECODE(s, ir::decode_string(in));
    out.push_back(std::move(s));
  }
  return out;
}

// Type annotations: iterative over an explicit stack of pending sequences.
void write_annotation(ByteBuffer& out, const vm::TypeAnnotation& root) {
  // Holds pointers into the tree under `root`, so no annotation is copied. The output is in
  // preorder: tag, own data, argument count, then each argument in full.
  std::vector<const vm::TypeAnnotation*> work{&root};
  while (!work.empty()) {
    const vm::TypeAnnotation& a = *work.back();
    // `a` stays valid after the pop, since it refers to the annotation itself and not to the stack
    // entry.
    work.pop_back();
    using K = vm::AnnotationKind;
    // Kinds without arguments `continue` to the next pending annotation; those that `break` go on
    // to write their argument count, even when it is 0. The tag numbers are matched by hand in
    // read_annotation.
    switch (a.kind) {
      case K::Builtin:
        out.push_back(1);
        out.push_back(static_cast<uint8_t>(a.number));
        continue;
      case K::Named:
        out.push_back(2);
        ir::write_text(out, a.name);
        continue;
      case K::Union:
        out.push_back(3);
        break;
      case K::Composite:
        out.push_back(4);
        out.push_back(static_cast<uint8_t>(a.number));
        break;
      case K::Generic:
        out.push_back(5);
        ir::write_text(out, a.name);
        break;
      case K::Callable:
        out.push_back(6);
        ir::write_varint(out, a.number);
        continue;
      // A kind not listed above is written as a bare 0 and is read back as unknown().
      default:
        out.push_back(0);
        continue;
    }
    ir::write_varint(out, a.args.size());
    // Pushed in reverse because the stack pops from the back. For a union of A and B, B is pushed
    // first and A last, so A and everything below it is written before B, the order in which the
    // recursive reader expects them.
    for (auto it = a.args.rbegin(); it != a.args.rend(); ++it) work.push_back(&*it);
  }
}

// Recursive, unlike the writer, so the depth limit is what bounds the C stack used for nested
// input. The root has depth 0 and each argument one more than its parent: depth 64 is still read,
// 65 is refused.
Read<vm::TypeAnnotation> read_annotation(ByteCursor& in, int depth = 0) {
  if (depth > 64) return tl::unexpected(decode_text(DecodeError::InvalidValue));
  if (in.at_end()) return tl::unexpected(decode_text(DecodeError::UnexpectedEnd));
  const uint8_t tag = *in.pos++;
  auto read_args = [&]() -> Read<std::vector<vm::TypeAnnotation>> {
    ND_TRY(n, read_count(in));
    // No reserve here; the list grows only as arguments are really decoded.
    std::vector<vm::TypeAnnotation> args;
    for (uint64_t i = 0; i < n; ++i) {
      ND_TRY(a, read_annotation(in, depth + 1));
      args.push_back(std::move(a));
    }
    return args;
  };
  auto read_byte = [&]() -> Read<uint8_t> {
    if (in.at_end()) return tl::unexpected(decode_text(DecodeError::UnexpectedEnd));
    return *in.pos++;
  };
  switch (tag) {
    case 0: return vm::TypeAnnotation::unknown();
    case 1: {
      ND_TRY(b, read_byte());
      return vm::TypeAnnotation::builtin(b);
    }
    case 2: {
      ND_TRY_DECODE(name, ir::decode_string(in));
      return vm::TypeAnnotation::named(std::move(name));
    }
    case 3: {
      ND_TRY(args, read_args());
      return vm::TypeAnnotation::union_of(std::move(args));
    }
    case 4: {
      ND_TRY(b, read_byte());
      ND_TRY(args, read_args());
      return vm::TypeAnnotation::composite(b, std::move(args));
    }
    case 5: {
      ND_TRY_DECODE(name, ir::decode_string(in));
      ND_TRY(args, read_args());
      return vm::TypeAnnotation::generic(std::move(name), std::move(args));
    }
    case 6: {
      ND_TRY_DECODE(n, ir::decode_varint32(in));
      return vm::TypeAnnotation::callable(n);
    }
    default: return tl::unexpected(decode_text(DecodeError::InvalidValue));
  }
}

Read<void> write_struct_defs(ByteBuffer& out, const std::vector<freeze::WorkerStructDef>& defs) {
  ir::write_varint(out, defs.size());
  for (const freeze::WorkerStructDef& d : defs) {
    ir::write_text(out, d.name);
    ir::write_varint(out, d.fields.size());
    for (const freeze::WorkerStructField& f : d.fields) {
      ir::write_text(out, f.name);
      ir::write_bool(out, f.has_default);
      // The default value is written even when has_default is false, and read_struct_defs reads it
      // without looking at the flag. Skipping it on one side only would shift every later member.
      if (auto ok = write_frozen(out, f.default_value); !ok) return ok;
      write_annotation(out, f.annotation);
    }
    ir::write_varint(out, d.methods.size());
    for (const freeze::WorkerStructMethod& m : d.methods) {
      ir::write_text(out, m.name);
      ir::write_byte_seq(out, m.body);
      write_strings(out, m.params);
      ir::write_bool(out, m.is_static);
    }
    ir::write_bool(out, d.is_current);
  }
  return {};
}

// Mirrors write_struct_defs member by member. The macros' variables live inside the loop bodies,
// so each round declares them afresh.
Read<std::vector<freeze::WorkerStructDef>> read_struct_defs(ByteCursor& in) {
  ND_TRY(n, read_count(in));
  std::vector<freeze::WorkerStructDef> defs;
  for (uint64_t i = 0; i < n; ++i) {
    freeze::WorkerStructDef d;
    ND_TRY_DECODE(name, ir::decode_string(in));
    d.name = std::move(name);
    ND_TRY(nf, read_count(in));
    for (uint64_t j = 0; j < nf; ++j) {
      freeze::WorkerStructField f;
      ND_TRY_DECODE(fname, ir::decode_string(in));
      ND_TRY_DECODE(has_default, ir::decode_bool(in));
      ND_TRY(def, read_frozen(in));
      ND_TRY(check, read_annotation(in));
      f.name = std::move(fname);
      f.has_default = has_default;
      f.default_value = std::move(def);
      f.annotation = std::move(check);
      d.fields.push_back(std::move(f));
    }
    ND_TRY(nm, read_count(in));
    for (uint64_t j = 0; j < nm; ++j) {
      freeze::WorkerStructMethod m;
      ND_TRY_DECODE(mname, ir::decode_string(in));
      ND_TRY_DECODE(body, ir::decode_byte_vec(in));
      ND_TRY(params, read_strings(in));
      ND_TRY_DECODE(is_static, ir::decode_bool(in));
      m.name = std::move(mname);
      m.body = std::move(body);
      m.params = std::move(params);
      m.is_static = is_static;
      d.methods.push_back(std::move(m));
    }
    ND_TRY_DECODE(current, ir::decode_bool(in));
    d.is_current = current;
    defs.push_back(std::move(d));
  }
  return defs;
}

// Puts the payload's length, not counting the 4 header bytes, in front with the lowest byte first,
// as frame_length reads it. A payload of 300 bytes (0x12C) starts with 2C 01 00 00.
std::vector<uint8_t> framed(ByteBuffer payload) {
  const auto n = static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> out{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 24)};
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace

tl::expected<std::vector<uint8_t>, std::string> encode_request_frame(const WorkerRequest& request) {
  ByteBuffer out;
  // The index is the alternative's position in WorkerRequest: 0 task, 1 shutdown, 2 ping.
  // Reordering the variant would change the wire format, while decode_request compares against
  // fixed numbers. Shutdown and ping consist of the index alone.
  ir::write_varint(out, request.index());
  if (const auto* task = std::get_if<WorkerTask>(&request)) {
    ir::write_byte_seq(out, task->code);
    if (auto ok = write_named(out, task->captures); !ok) return tl::unexpected(ok.error());
    write_strings(out, task->names);
    if (auto ok = write_frozen(out, task->seed); !ok) return tl::unexpected(ok.error());
    if (auto ok = write_struct_defs(out, task->struct_defs); !ok) return tl::unexpected(ok.error());
    if (auto ok = write_named(out, task->globals); !ok) return tl::unexpected(ok.error());
  }
  return framed(std::move(out));
}

tl::expected<std::vector<uint8_t>, std::string> encode_response_frame(const WorkerResponse& response) {
  ByteBuffer out;
  // Position in WorkerResponse: 0 Ok, 1 Err, 2 Pong, the numbers decode_response tests for. A Pong
  // has nothing after it.
  ir::write_varint(out, response.index());
  if (const auto* ok = std::get_if<OkResponse>(&response)) {
    if (auto w = write_frozen(out, ok->value); !w) return tl::unexpected(w.error());
  } else if (const auto* err = std::get_if<ErrResponse>(&response)) {
    ir::write_text(out, err->message);
  }
  return framed(std::move(out));
}

tl::expected<WorkerRequest, std::string> decode_request(std::span<const uint8_t> payload) {
  ByteCursor in(payload);
  ND_TRY_DECODE(index, ir::decode_varint32(in));
  if (index == 1) return ShutdownRequest{};
  if (index == 2) return PingRequest{};
  if (index != 0) return tl::unexpected(decode_text(DecodeError::InvalidValue));
  // The parts are decoded into locals in the order encode_request_frame wrote them, and moved into
  // the task only once the last one has succeeded.
  WorkerTask task;
  ND_TRY_DECODE(code, ir::decode_byte_vec(in));
  ND_TRY(captures, read_named(in));
  ND_TRY(names, read_strings(in));
  ND_TRY(seed, read_frozen(in));
  ND_TRY(defs, read_struct_defs(in));
  ND_TRY(globals, read_named(in));
  task.code = std::move(code);
  task.captures = std::move(captures);
  task.names = std::move(names);
  task.seed = std::move(seed);
  task.struct_defs = std::move(defs);
  task.globals = std::move(globals);
  return task;
}

tl::expected<WorkerResponse, std::string> decode_response(std::span<const uint8_t> payload) {
  ByteCursor in(payload);
  ND_TRY_DECODE(index, ir::decode_varint32(in));
  if (index == 0) {
    ND_TRY(value, read_frozen(in));
    return OkResponse{std::move(value)};
  }
  if (index == 1) {
    ND_TRY_DECODE(message, ir::decode_string(in));
    return ErrResponse{std::move(message)};
  }
  if (index == 2) return PongResponse{};
  // The same text decode_text gives for an unknown request index.
  return tl::unexpected(std::string(engine::msg::kFrozenUnknownVariant));
}

std::string describe_response(const WorkerResponse& response) {
  // The {:?} format quotes and escapes the message, so a line break in it shows as \n and the
  // description stays on one line. For an Ok response the value itself is left out.
  if (const auto* err = std::get_if<ErrResponse>(&response)) return fmt::format("Err({:?})", err->message);
  if (std::holds_alternative<OkResponse>(response)) return "Ok(..)";
  return "Pong";
}

}  // namespace velmor::nd
