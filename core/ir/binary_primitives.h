// The primitive items of the compact binary serialisation: LEB128 varints, zigzag integers,
// little-endian doubles, booleans, optional markers, texts and byte sequences. The IR encoding
// is built from them, and so are the frozen-value format and the worker protocol, whose decoders
// call decode_string and decode_byte_vec from here.
//
// Decoders read through a cursor over the caller's bytes and never reserve memory for a length
// they have not yet seen backed by input.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

namespace velmor::ir {

// The six ways a decode can fail. Callers turn them into their own messages; decode_error_text
// gives the plain wording.
enum class DecodeError : std::uint8_t {
  UnexpectedEnd,          // input ends inside an item or before the announced bytes
  MalformedVarint,        // over 10 bytes (5 for u32), or a last byte out of range
  InvalidBool,            // a boolean byte other than 0 or 1
  InvalidUtf8,            // a text that is not UTF-8
  InvalidOptionalMarker,  // an optional marker other than 0 or 1
  InvalidValue,           // an index out of its table, a bad Dict entry, or too deep a tree
};

std::string_view decode_error_text(DecodeError error);

template <class T>
using Decoded = tl::expected<T, DecodeError>;

using ByteBuffer = std::vector<std::uint8_t>;

struct ByteCursor {
  const std::uint8_t* pos;
  const std::uint8_t* end;

  explicit ByteCursor(std::span<const std::uint8_t> bytes) : pos(bytes.data()), end(bytes.data() + bytes.size()) {}
  std::size_t remaining() const { return static_cast<std::size_t>(end - pos); }
  bool at_end() const { return pos == end; }
};

void write_varint(ByteBuffer& out, std::uint64_t value);
void write_zigzag(ByteBuffer& out, std::int64_t value);
void write_f64(ByteBuffer& out, double value);
inline void write_bool(ByteBuffer& out, bool value) { out.push_back(value ? 1 : 0); }
void write_text(ByteBuffer& out, std::string_view text);
void write_byte_seq(ByteBuffer& out, std::span<const std::uint8_t> bytes);

Decoded<std::uint64_t> decode_varint(ByteCursor& in);
Decoded<std::uint32_t> decode_varint32(ByteCursor& in);
Decoded<std::int64_t> decode_zigzag(ByteCursor& in);
Decoded<double> decode_f64(ByteCursor& in);
Decoded<bool> decode_bool(ByteCursor& in);
// true when the optional value is present.
Decoded<bool> decode_optional_marker(ByteCursor& in);
Decoded<std::string> decode_string(ByteCursor& in);
Decoded<std::vector<std::uint8_t>> decode_byte_vec(ByteCursor& in);

}  // namespace velmor::ir
