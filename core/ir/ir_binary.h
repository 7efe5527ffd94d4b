// The compact binary encoding of IR trees: no header, no version, no padding. A node is its
// variant index followed by its payload; Op stores its opcode as value - 1. The compilers write
// it for function and type bodies, the VM host reads it back, and the ND engine ships it to
// worker processes, so the bytes are fixed.
//
// Decoding stops at the first error and returns nothing partial. Input comes from pipes and cache
// files, so besides the format's own checks the decoder refuses trees nested deeper than
// kMaxDecodeDepth nodes (an InvalidValue error) instead of exhausting the stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/ir/binary_primitives.h"
#include "core/ir/ir.h"

namespace velmor::ir {

inline constexpr std::size_t kMaxDecodeDepth = 4096;

// Appends the encoding of one node. Cannot fail.
void ir_write_binary(const IR& node, ByteBuffer& out);
// Appends the encodings of the nodes one after another, the bytes of one ir_write_binary each.
void ir_write_binary_all(std::span<const IR* const> nodes, ByteBuffer& out);
// A sequence stored on its own (e.g. a function body): the count, then the nodes.
void ir_vec_write_binary(std::span<const IR> nodes, ByteBuffer& out);

// Reads one node at the cursor and advances past it; bytes after it are left to the caller.
Decoded<IR> ir_read_binary(ByteCursor& in);
// Reads `count` nodes in a row (the caller has read the count).
Decoded<NodeList> ir_vec_read_binary(ByteCursor& in, std::uint64_t count);

ByteBuffer encode_ir(const IR& node);
// Decodes the node at the start of the bytes; anything after it is ignored.
Decoded<IR> decode_ir(std::span<const std::uint8_t> bytes);

}  // namespace velmor::ir
