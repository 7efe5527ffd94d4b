// The worker messages: exact bytes of the fixed requests, a task with everything in it through
// encode and decode, and the refusals of broken payloads (never a crash or a partial message).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/nd/worker_protocol.h"

namespace velmor::nd {
namespace {

using engine::FrozenKind;
using engine::FrozenValue;

// Sends worker messages through the encoders and back through the decoders. A frame starts with a
// four-byte length that does not count itself, while the decoders take the bare payload, so a
// shared helper checks that length and strips it before each decoding of an encoded frame. The
// broken payloads are handed to the decoders directly, without a frame.
std::vector<uint8_t> payload_of(const std::vector<uint8_t>& frame) {
  EXPECT_GE(frame.size(), 4u);
  EXPECT_EQ(frame_length(frame.data()), frame.size() - 4);
  return {frame.begin() + 4, frame.end()};
}

TEST(WorkerProtocol, FixedRequestsAndResponses) {
  // The length comes first with its low byte leading, so {1, 0, 0, 0, 1} is a length of 1 followed
  // by a single payload byte.
  EXPECT_EQ(*encode_request_frame(ShutdownRequest{}), (std::vector<uint8_t>{1, 0, 0, 0, 1}));
  EXPECT_EQ(*encode_request_frame(PingRequest{}), (std::vector<uint8_t>{1, 0, 0, 0, 2}));
  EXPECT_EQ(*encode_response_frame(PongResponse{}), (std::vector<uint8_t>{1, 0, 0, 0, 2}));
  auto err = decode_response(payload_of(*encode_response_frame(ErrResponse{"boom"})));
  ASSERT_TRUE(err);
  EXPECT_EQ(std::get<ErrResponse>(*err).message, "boom");
  EXPECT_EQ(describe_response(*err), "Err(\"boom\")");
  auto ok = decode_response(payload_of(*encode_response_frame(OkResponse{FrozenValue::integer(-7)})));
  ASSERT_TRUE(ok);
  EXPECT_EQ(std::get<OkResponse>(*ok).value, FrozenValue::integer(-7));
}

TEST(WorkerProtocol, TaskRoundTrip) {
  WorkerTask task;
  task.code = {2, 9, 9, 9};
  task.captures = {{"k", FrozenValue::integer(3)}};
  task.names = {"n", "recur"};
  task.seed = FrozenValue::sequence(FrozenKind::List, {FrozenValue::string("x"), FrozenValue::floating(1.5)});
  freeze::WorkerStructDef def;
  def.name = "Point";
  freeze::WorkerStructField field;
  field.name = "x";
  field.has_default = true;
  field.default_value = FrozenValue::integer(0);
  // Nests one annotation inside another at several levels, so the equality check after decoding
  // covers the recursion as well as the flat fields.
  field.annotation = vm::TypeAnnotation::union_of(
      {vm::TypeAnnotation::builtin(0), vm::TypeAnnotation::composite(5, {vm::TypeAnnotation::named("Point")}),
       vm::TypeAnnotation::generic("Box", {vm::TypeAnnotation::callable(2)}), vm::TypeAnnotation::unknown()});
  def.fields.push_back(field);
  def.methods.push_back(freeze::WorkerStructMethod{"norm", {2, 1}, {"self"}, false});
  def.is_current = true;
  task.struct_defs.push_back(def);
  task.globals = {{"g", FrozenValue::boolean(true)}};
  auto frame = encode_request_frame(task);
  ASSERT_TRUE(frame);
  auto back = decode_request(payload_of(*frame));
  ASSERT_TRUE(back) << back.error();
  // A reference into back, which has to stay alive for the checks below.
  const WorkerTask& t = std::get<WorkerTask>(*back);
  EXPECT_EQ(t.code, task.code);
  EXPECT_EQ(t.captures, task.captures);
  EXPECT_EQ(t.names, task.names);
  EXPECT_EQ(t.seed, task.seed);
  EXPECT_EQ(t.globals, task.globals);
  // Stops the test on a wrong count, since the lines below index element 0.
  ASSERT_EQ(t.struct_defs.size(), 1u);
  EXPECT_EQ(t.struct_defs[0].fields[0].annotation, field.annotation);
  EXPECT_EQ(t.struct_defs[0].methods[0].body, (std::vector<uint8_t>{2, 1}));
  EXPECT_TRUE(t.struct_defs[0].is_current);
  // Every cut of the payload is refused cleanly.
  const std::vector<uint8_t> payload = payload_of(*frame);
  // Runs from the empty prefix to one byte short of the whole; the full payload is excluded
  // because it decodes.
  for (std::size_t cut = 0; cut < payload.size(); ++cut)
    EXPECT_FALSE(decode_request(std::span(payload.data(), cut))) << cut;
}

TEST(WorkerProtocol, BrokenPayloads) {
  struct Case {
    std::vector<uint8_t> payload;
    std::string text;
  };
  // The expected texts tell two refusals apart: data that ends too early, and a byte that names no
  // known kind.
  const Case cases[] = {
      {{}, "Hit the end of buffer, expected more data"},
      {{3}, "Deserialization failed: unknown value kind"},
      {{1, 200}, "Hit the end of buffer, expected more data"},
      {{0, 42}, "Deserialization failed: unknown value kind"},
  };
  for (const Case& c : cases) {
    auto r = decode_response(c.payload);
    // ASSERT rather than EXPECT, because error() may be read only when decoding failed.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
  }
  // A sequence count larger than the bytes left is refused before anything is reserved.
  const std::vector<uint8_t> huge_count{0, 0, 0xff, 0xff, 0xff, 0xff, 0x0f};
  EXPECT_FALSE(decode_request(huge_count));
}

}  // namespace
}  // namespace velmor::nd
