// The messages between the ND engine and its `velmor worker` processes, and their frames: a
// 4-byte little-endian payload length, then the payload in the binary encoding of frozen values
// (an enum is its variant index, then its members). A reader refuses a declared length above
// kMaxFrameBytes; the writer does not check it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <tl/expected.hpp>

#include "engine/frozen_value.h"
#include "runtime/freeze/worker_struct_defs.h"

namespace velmor::nd {

inline constexpr uint32_t kMaxFrameBytes = 67108864;

using NamedFrozen = std::vector<std::pair<std::string, engine::FrozenValue>>;

struct WorkerTask {
  std::vector<uint8_t> code;  // the function's IR payload
  NamedFrozen captures;
  std::vector<std::string> names;
  engine::FrozenValue seed;
  std::vector<freeze::WorkerStructDef> struct_defs;
  NamedFrozen globals;
};

struct ShutdownRequest {};
struct PingRequest {};
using WorkerRequest = std::variant<WorkerTask, ShutdownRequest, PingRequest>;

struct OkResponse {
  engine::FrozenValue value;
};
struct ErrResponse {
  std::string message;
};
struct PongResponse {};
using WorkerResponse = std::variant<OkResponse, ErrResponse, PongResponse>;

// A whole frame (length and payload). Fails only for a value nested too deep to encode.
tl::expected<std::vector<uint8_t>, std::string> encode_request_frame(const WorkerRequest& request);
tl::expected<std::vector<uint8_t>, std::string> encode_response_frame(const WorkerResponse& response);

// One message from a payload; the text of the decoding error otherwise. Bytes after the
// message are ignored.
tl::expected<WorkerRequest, std::string> decode_request(std::span<const uint8_t> payload);
tl::expected<WorkerResponse, std::string> decode_response(std::span<const uint8_t> payload);

// "Ok(...)", "Err(...)" or "Pong": a response named by its variant, for messages.
std::string describe_response(const WorkerResponse& response);

// The payload length of a frame header.
inline uint32_t frame_length(const uint8_t header[4]) {
  return uint32_t{header[0]} | uint32_t{header[1]} << 8 | uint32_t{header[2]} << 16 | uint32_t{header[3]} << 24;
}

}  // namespace velmor::nd
