// Primitive encoders and decoders. A length is checked against the bytes left before anything
// is allocated for it, so a hostile prefix announcing terabytes costs nothing.
#include "core/ir/binary_primitives.h"

#include <bit>
#include <cstring>

#include "core/ir/ir_messages.h"
#include "core/ir/utf8.h"

namespace velmor::ir {

std::string_view decode_error_text(DecodeError error) {
  switch (error) {
    case DecodeError::UnexpectedEnd: return msg::kUnexpectedEnd;
    case DecodeError::MalformedVarint: return msg::kMalformedVarint;
    case DecodeError::InvalidBool: return msg::kInvalidBool;
    case DecodeError::InvalidUtf8: return msg::kInvalidUtf8;
    case DecodeError::InvalidOptionalMarker: return msg::kInvalidOptionalMarker;
    case DecodeError::InvalidValue: return msg::kInvalidValue;
  }
  // Reached only if error holds a value that is none of the enumerators, which a cast can produce.
  return msg::kInvalidValue;
}

// Emits seven bits per byte, lowest group first, with the high bit set on every byte but the last.
// 300 becomes AC 02, and zero still takes one byte.
void write_varint(ByteBuffer& out, std::uint64_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

void write_zigzag(ByteBuffer& out, std::int64_t value) {
  const auto u = static_cast<std::uint64_t>(value);
  // The right shift gives all ones for a negative value and zero otherwise, so small magnitudes
  // stay short: -1 becomes 1, 1 becomes 2, -2 becomes 3. Doubling is done unsigned so that no
  // value overflows.
  write_varint(out, (u << 1) ^ static_cast<std::uint64_t>(value >> 63));
}

// Shifting the bit pattern out low byte first makes the output independent of the host's byte
// order.
void write_f64(ByteBuffer& out, double value) {
  auto bits = std::bit_cast<std::uint64_t>(value);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<std::uint8_t>(bits));
    bits >>= 8;
  }
}

void write_text(ByteBuffer& out, std::string_view text) {
  // The prefix counts bytes, not characters; decode_string compares it with the bytes left.
  write_varint(out, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void write_byte_seq(ByteBuffer& out, std::span<const std::uint8_t> bytes) {
  write_varint(out, bytes.size());
  out.insert(out.end(), bytes.begin(), bytes.end());
}

Decoded<std::uint64_t> decode_varint(ByteCursor& in) {
  std::uint64_t result = 0;
  for (int i = 0; i < 10; ++i) {
    if (in.at_end()) return tl::unexpected(DecodeError::UnexpectedEnd);
    const std::uint8_t b = *in.pos++;
    // The tenth byte carries bit 63 only.
    if (i == 9 && b > 1) return tl::unexpected(DecodeError::MalformedVarint);
    // The cast must come before the shift, which reaches 63 and would overrun an int. AC 02 gives
    // 44 + (2 << 7) = 300.
    result |= static_cast<std::uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return result;
  }
  // The loop always returns first: a tenth byte that passes the check above is 0 or 1 and so has
  // no continuation bit.
  return tl::unexpected(DecodeError::MalformedVarint);
}

// Refuses a value above 32 bits instead of truncating it, which narrowing the result of
// decode_varint would do.
Decoded<std::uint32_t> decode_varint32(ByteCursor& in) {
  std::uint32_t result = 0;
  for (int i = 0; i < 5; ++i) {
    if (in.at_end()) return tl::unexpected(DecodeError::UnexpectedEnd);
    const std::uint8_t b = *in.pos++;
    // The fifth byte carries bits 28 to 31 only.
    if (i == 4 && b > 15) return tl::unexpected(DecodeError::MalformedVarint);
    result |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return result;
  }
  return tl::unexpected(DecodeError::MalformedVarint);
}

Decoded<std::int64_t> decode_zigzag(ByteCursor& in) {
  auto raw = decode_varint(in);
  if (!raw) return tl::unexpected(raw.error());
  const std::uint64_t u = *raw;
  // The second operand negates the low bit in unsigned arithmetic, giving zero or all ones. For u
  // = 3, 1 XOR all ones is -2.
  return static_cast<std::int64_t>((u >> 1) ^ (~(u & 1) + 1));
}

Decoded<double> decode_f64(ByteCursor& in) {
  // Checking all eight bytes first leaves the cursor unmoved on short input.
  if (in.remaining() < 8) return tl::unexpected(DecodeError::UnexpectedEnd);
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | in.pos[i];
  in.pos += 8;
  return std::bit_cast<double>(bits);
}

Decoded<bool> decode_bool(ByteCursor& in) {
  if (in.at_end()) return tl::unexpected(DecodeError::UnexpectedEnd);
  const std::uint8_t b = *in.pos++;
  if (b > 1) return tl::unexpected(DecodeError::InvalidBool);
  return b == 1;
}

Decoded<bool> decode_optional_marker(ByteCursor& in) {
  if (in.at_end()) return tl::unexpected(DecodeError::UnexpectedEnd);
  const std::uint8_t b = *in.pos++;
  if (b > 1) return tl::unexpected(DecodeError::InvalidOptionalMarker);
  return b == 1;
}

Decoded<std::string> decode_string(ByteCursor& in) {
  auto length = decode_varint(in);
  if (!length) return tl::unexpected(length.error());
  // Compared at full 64-bit width, before the cast to size_t and the pointer advance, so both stay
  // within the input.
  if (*length > in.remaining()) return tl::unexpected(DecodeError::UnexpectedEnd);
  std::string_view bytes(reinterpret_cast<const char*>(in.pos), static_cast<std::size_t>(*length));
  // The cursor passes the text before the UTF-8 check, so it stands after the text even when
  // InvalidUtf8 is returned.
  in.pos += *length;
  if (!is_valid_utf8(bytes)) return tl::unexpected(DecodeError::InvalidUtf8);
  return std::string(bytes);
}

Decoded<std::vector<std::uint8_t>> decode_byte_vec(ByteCursor& in) {
  auto length = decode_varint(in);
  if (!length) return tl::unexpected(length.error());
  if (*length > in.remaining()) return tl::unexpected(DecodeError::UnexpectedEnd);
  // Copies the bytes, so the result does not depend on the input buffer's lifetime.
  std::vector<std::uint8_t> bytes(in.pos, in.pos + *length);
  in.pos += *length;
  return bytes;
}

}  // namespace velmor::ir
