// IR binary encoder and decoder. Counts read from the input are never trusted for allocation:
// each sequence reserves at most the number of elements that fit in about 1 MiB (and nothing
// when the count exceeds the bytes left), then grows as elements actually arrive.
#include "core/ir/ir_binary.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace velmor::ir {
namespace ir_binary_detail {

constexpr std::uint64_t kNodeReserveCap = 8192;
constexpr std::uint64_t kFieldReserveCap = 43690;   // `fields` texts and Dict entries
constexpr std::uint64_t kKwargsReserveCap = 6553;

constexpr std::size_t index_of(IRKind k) { return static_cast<std::size_t>(k); }

// Bytes are gathered in a small buffer of the encoder's own and handed to the output a block at
// a time: a node's items then cost a store each instead of a capacity check and a call per byte.
// The writers work through a local copy of the cursor: a byte stored through the member itself
// might alias it (any object may be read as bytes), which would make the compiler load the
// cursor again after every byte. flush() must end every encoding.
class Encoder {
 public:
  explicit Encoder(ByteBuffer& out) : out_(out) {}
  Encoder(const Encoder&) = delete;  // the cursor points into the encoder itself
  Encoder& operator=(const Encoder&) = delete;

  // One check of room covers a node's kind and the byte and varint that follow it in every
  // kind; the items after those check for themselves.
  void node(const IR& n) {
    if (leaf(n)) return;
    const IRKind kind = n.kind();
    room(kHeadBytes);
    put_byte(static_cast<std::uint8_t>(kind));
    switch (kind) {
      case IRKind::Float: f64(payload<IRKind::Float>(n)); return;
      case IRKind::Bytes: {
        const ByteSeq& bytes = payload<IRKind::Bytes>(n);
        put_varint(bytes.size());
        raw(bytes.data(), bytes.size());
        return;
      }
      case IRKind::PatternWildcard: return;
      case IRKind::String: put_text(payload<IRKind::String>(n)); return;
      case IRKind::BigInt: put_text(payload<IRKind::BigInt>(n)); return;
      case IRKind::Decimal: put_text(payload<IRKind::Decimal>(n)); return;
      case IRKind::Imaginary: put_text(payload<IRKind::Imaginary>(n)); return;
      case IRKind::PatternVar: put_text(payload<IRKind::PatternVar>(n)); return;
      case IRKind::Identifier: put_text(payload<IRKind::Identifier>(n)); return;
      case IRKind::Ref:
        put_text(payload<IRKind::Ref>(n).name);
        zigzag(payload<IRKind::Ref>(n).start);
        zigzag(payload<IRKind::Ref>(n).end);
        return;
      case IRKind::List: put_list(payload<IRKind::List>(n)); return;
      case IRKind::Program: put_list(payload<IRKind::Program>(n)); return;
      case IRKind::Tuple: put_list(payload<IRKind::Tuple>(n)); return;
      case IRKind::Set: put_list(payload<IRKind::Set>(n)); return;
      case IRKind::PatternOr: put_list(payload<IRKind::PatternOr>(n)); return;
      case IRKind::PatternTuple: put_list(payload<IRKind::PatternTuple>(n)); return;
      case IRKind::Dict:
        put_varint(payload<IRKind::Dict>(n).size());
        for (const DictEntry& e : payload<IRKind::Dict>(n)) {
          varint(2);
          node(e.key);
          node(e.value);
        }
        return;
      case IRKind::Op: {
        // The items around the operands are written under one check of room each side.
        const OpNode& op = *payload<IRKind::Op>(n);
        put_byte(static_cast<std::uint8_t>(static_cast<int>(op.opcode) - 1));
        put_varint(op.args.size());
        for (const IR& item : op.args) child(item);
        if (op.kwargs.empty()) {
          room(2 + 2 * kMaxVarintBytes);
          put_byte(0);
        } else {
          kwargs(op.kwargs);
          room(1 + 2 * kMaxVarintBytes);
        }
        put_byte(op.tail ? 1 : 0);
        put_varint(op.start_byte);
        put_varint(op.end_byte);
        return;
      }
      case IRKind::Call: {
        const CallNode& call = *payload<IRKind::Call>(n);
        node(call.func);
        list(call.args);
        kwargs(call.kwargs);
        room(1 + 2 * kMaxVarintBytes);
        put_varint(call.start_byte);
        put_varint(call.end_byte);
        put_byte(call.tail ? 1 : 0);
        return;
      }
      case IRKind::PatternLiteral: node(*payload<IRKind::PatternLiteral>(n)); return;
      case IRKind::PatternStruct: {
        const PatternStructNode& p = *payload<IRKind::PatternStruct>(n);
        text(p.name);
        byte(p.variant ? 1 : 0);
        if (p.variant) text(*p.variant);
        varint(p.fields.size());
        for (const std::string& f : p.fields) text(f);
        return;
      }
      case IRKind::PatternEnum:
        text(payload<IRKind::PatternEnum>(n)->enum_name);
        text(payload<IRKind::PatternEnum>(n)->variant_name);
        return;
      case IRKind::Slice:
        node(payload<IRKind::Slice>(n)->start);
        node(payload<IRKind::Slice>(n)->stop);
        node(payload<IRKind::Slice>(n)->step);
        return;
      case IRKind::Broadcast: {
        const BroadcastNode& b = *payload<IRKind::Broadcast>(n);
        optional_node(b.target);
        node(b.operator_);
        optional_node(b.operand);
        byte(static_cast<std::uint8_t>(b.broadcast_type));
        return;
      }
      case IRKind::Int:
      case IRKind::Bool:
      case IRKind::None:
        return;  // written by leaf()
    }
  }

  void list(std::span<const IR> items) {
    room(kMaxVarintBytes);
    put_list(items);
  }

  [[gnu::noinline]] void flush() {
    out_.insert(out_.end(), buffer_, pos_);
    pos_ = buffer_;
  }

 private:
  static constexpr std::size_t kBufferBytes = 512;
  static constexpr std::size_t kMaxVarintBytes = 10;
  static constexpr std::size_t kHeadBytes = 2 + kMaxVarintBytes;
  // A text at most this long is copied a word at a time under the room of its node.
  static constexpr std::size_t kShortText = 16;
  // The room a leaf asks for at once: its kind, a short text and two varints (a Ref).
  static constexpr std::size_t kLeafBytes = 1 + kMaxVarintBytes + kShortText + 2 * kMaxVarintBytes;

  // The payload of a node of kind K, read with no call and no check beyond the variant's own
  // index, which the callers' switch already settled.
  template <IRKind K>
  static const IR::Payload<K>& payload(const IR& n) {
    return *std::get_if<static_cast<std::size_t>(K)>(&n.storage());
  }

  // A node's children are written through here: the leaves that make up most of a tree (names,
  // references, small constants) cost no call of their own.
  [[gnu::always_inline]] void child(const IR& n) {
    if (!leaf(n)) node(n);
  }

  // Writes the nodes without children or nested texts of their own, the common leaves; false
  // (nothing written) for any other.
  [[gnu::always_inline]] bool leaf(const IR& n) {
    const IRKind kind = n.kind();
    switch (kind) {
      case IRKind::Int:
        room(1 + kMaxVarintBytes);
        put_byte(static_cast<std::uint8_t>(kind));
        put_zigzag(payload<IRKind::Int>(n));
        return true;
      case IRKind::Bool:
        room(2);
        put_byte(static_cast<std::uint8_t>(kind));
        put_byte(payload<IRKind::Bool>(n) ? 1 : 0);
        return true;
      case IRKind::None:
        room(1);
        put_byte(static_cast<std::uint8_t>(kind));
        return true;
      case IRKind::Identifier: {
        const std::string& name = payload<IRKind::Identifier>(n);
        if (name.size() > kShortText) return false;
        room(kLeafBytes);
        put_byte(static_cast<std::uint8_t>(kind));
        put_short_text(name);
        return true;
      }
      case IRKind::Ref: {
        const RefNode& ref = payload<IRKind::Ref>(n);
        if (ref.name.size() > kShortText) return false;
        room(kLeafBytes);
        put_byte(static_cast<std::uint8_t>(kind));
        put_short_text(ref.name);
        put_zigzag(ref.start);
        put_zigzag(ref.end);
        return true;
      }
      default:
        return false;
    }
  }

  [[gnu::always_inline]] void room(std::size_t count) {
    if (static_cast<std::size_t>(buffer_ + kBufferBytes - pos_) < count) [[unlikely]]
      flush();
  }
  void byte(std::uint8_t value) {
    room(1);
    put_byte(value);
  }
  void varint(std::uint64_t value) {
    room(kMaxVarintBytes);
    put_varint(value);
  }
  // The put_ writers assume room() was asked for their bytes.
  [[gnu::always_inline]] void put_byte(std::uint8_t value) {
    std::uint8_t* p = pos_;
    *p = value;
    pos_ = p + 1;
  }
  [[gnu::always_inline]] void put_varint(std::uint64_t value) {
    std::uint8_t* p = pos_;
    while (value >= 0x80) {
      *p++ = static_cast<std::uint8_t>(value | 0x80);
      value >>= 7;
    }
    *p++ = static_cast<std::uint8_t>(value);
    pos_ = p;
  }
  void zigzag(std::int64_t value) {
    room(kMaxVarintBytes);
    put_zigzag(value);
  }
  [[gnu::always_inline]] void put_zigzag(std::int64_t value) {
    const auto u = static_cast<std::uint64_t>(value);
    put_varint((u << 1) ^ static_cast<std::uint64_t>(value >> 63));
  }
  void f64(double value) {
    room(8);
    auto bits = std::bit_cast<std::uint64_t>(value);
    std::uint8_t* p = pos_;
    for (int i = 0; i < 8; ++i) {
      *p++ = static_cast<std::uint8_t>(bits);
      bits >>= 8;
    }
    pos_ = p;
  }
  // Long runs go to the output straight, after what is gathered.
  void raw(const void* data, std::size_t count) {
    if (count > kBufferBytes / 2) {
      flush();
      const auto* bytes = static_cast<const std::uint8_t*>(data);
      out_.insert(out_.end(), bytes, bytes + count);
      return;
    }
    room(count);
    std::uint8_t* p = pos_;
    if (count != 0) std::memcpy(p, data, count);
    pos_ = p + count;
  }
  void text(std::string_view s) {
    room(kMaxVarintBytes);
    put_text(s);
  }
  void put_text(std::string_view s) {
    put_varint(s.size());
    raw(s.data(), s.size());
  }
  // A text of at most kShortText bytes, its count one byte: copied in at most two overlapping
  // moves of a fixed size each, which the compiler makes loads and stores (a call to memcpy
  // for a name of three letters cost more than the rest of the node).
  [[gnu::always_inline]] void put_short_text(std::string_view s) {
    const std::size_t count = s.size();
    std::uint8_t* p = pos_;
    *p++ = static_cast<std::uint8_t>(count);
    const char* from = s.data();
    if (count >= 8) {
      std::memcpy(p, from, 8);
      std::memcpy(p + count - 8, from + count - 8, 8);
    } else if (count >= 4) {
      std::memcpy(p, from, 4);
      std::memcpy(p + count - 4, from + count - 4, 4);
    } else if (count != 0) {
      p[0] = static_cast<std::uint8_t>(from[0]);
      p[count / 2] = static_cast<std::uint8_t>(from[count / 2]);
      p[count - 1] = static_cast<std::uint8_t>(from[count - 1]);
    }
    pos_ = p + count;
  }
  void put_list(std::span<const IR> items) {
    put_varint(items.size());
    for (const IR& item : items) child(item);
  }

  void kwargs(const KwargsMap& map) {
    if (map.empty()) {
      byte(0);
      return;
    }
    varint(map.size());
    for (auto it = map.begin(); it != map.end(); ++it) {
      text(it.key());
      node(it.value());
    }
  }

  void optional_node(const std::optional<IR>& n) {
    byte(n ? 1 : 0);
    if (n) node(*n);
  }

  ByteBuffer& out_;
  std::uint8_t buffer_[kBufferBytes];
  std::uint8_t* pos_ = buffer_;
};

// Reads nodes depth first. Each function reports failure by returning false after recording the
// error, and fills its result through a reference: with no result objects in flight, a nesting
// level costs only a few small frames, which keeps kMaxDecodeDepth levels far inside any thread's
// stack.
class Decoder {
 public:
  explicit Decoder(ByteCursor& in) : in_(in), reserve_budget_(in.remaining()) {}

  DecodeError error() const { return error_; }

  bool node(IR& out) {
    if (++depth_ > kMaxDecodeDepth) return fail(DecodeError::InvalidValue);
    const bool ok = node_body(out);
    --depth_;
    return ok;
  }

  bool nodes(std::uint64_t count, NodeList& out) {
    out.reserve(reservation(count, kNodeReserveCap));
    for (std::uint64_t i = 0; i < count; ++i) {
      out.emplace_back();
      if (!node(out.back())) return false;
    }
    return true;
  }

 private:
  bool fail(DecodeError e) {
    error_ = e;
    return false;
  }

  // Unwraps a primitive decode into `out`.
  template <class T, class U>
  bool take(Decoded<T> result, U& out) {
    if (!result) return fail(result.error());
    out = std::move(*result);
    return true;
  }

  // Room to reserve up front for a sequence announcing `count` elements: at most `cap`, nothing
  // when the count exceeds the bytes left, and never more in total than one element per input
  // byte. Without that last bound, nested sequences that each announce a large count could
  // reserve gigabytes from a few kilobytes of input, since every open level holds its
  // reservation while the levels below it are read.
  std::uint64_t reservation(std::uint64_t count, std::uint64_t cap) {
    if (count > in_.remaining()) return 0;
    const std::uint64_t room = std::min({count, cap, reserve_budget_});
    reserve_budget_ -= room;
    return room;
  }

  bool index(std::uint32_t limit, std::uint32_t& out) {
    if (!take(decode_varint32(in_), out)) return false;
    return out < limit || fail(DecodeError::InvalidValue);
  }

  bool node_body(IR& out) {
    std::uint32_t kind_index = 0;
    if (!index(kIRKindCount, kind_index)) return false;
    const auto kind = static_cast<IRKind>(kind_index);
    switch (kind) {
      case IRKind::None: return true;  // `out` is already None
      case IRKind::PatternWildcard: out = make_pattern_wildcard(); return true;
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        return list_node(kind, out);
      case IRKind::Op: return op(out);
      case IRKind::Call: return call(out);
      case IRKind::PatternLiteral: {
        auto inner = std::make_unique<IR>();
        if (!node(*inner)) return false;
        out.storage().emplace<index_of(IRKind::PatternLiteral)>(std::move(inner));
        return true;
      }
      case IRKind::Dict: return dict(out);
      case IRKind::Slice: return slice(out);
      case IRKind::Broadcast: return broadcast(out);
      default: return leaf(kind, out);
    }
  }

  [[gnu::noinline]] bool leaf(IRKind kind, IR& out) {
    switch (kind) {
      case IRKind::Int: {
        std::int64_t v = 0;
        if (!take(decode_zigzag(in_), v)) return false;
        out = make_int(v);
        return true;
      }
      case IRKind::Float: {
        double v = 0;
        if (!take(decode_f64(in_), v)) return false;
        out = make_float(v);
        return true;
      }
      case IRKind::Bool: {
        bool v = false;
        if (!take(decode_bool(in_), v)) return false;
        out = make_bool(v);
        return true;
      }
      case IRKind::Bytes: {
        ByteSeq v;
        if (!take(decode_byte_vec(in_), v)) return false;
        out = make_bytes(std::move(v));
        return true;
      }
      case IRKind::Ref: {
        RefNode r;
        if (!take(decode_string(in_), r.name) || !take(decode_zigzag(in_), r.start) ||
            !take(decode_zigzag(in_), r.end)) {
          return false;
        }
        out = IR::make<IRKind::Ref>(std::move(r));
        return true;
      }
      case IRKind::PatternStruct: return pattern_struct(out);
      case IRKind::PatternEnum: {
        PatternEnumNode p;
        if (!take(decode_string(in_), p.enum_name) || !take(decode_string(in_), p.variant_name)) return false;
        out = make_pattern_enum(std::move(p));
        return true;
      }
      default: {
        std::string text;
        if (!take(decode_string(in_), text)) return false;
        switch (kind) {
          case IRKind::String: out = make_string(std::move(text)); break;
          case IRKind::BigInt: out = make_big_int(std::move(text)); break;
          case IRKind::Decimal: out = make_decimal(std::move(text)); break;
          case IRKind::Imaginary: out = make_imaginary(std::move(text)); break;
          case IRKind::Identifier: out = make_identifier(std::move(text)); break;
          default: out = make_pattern_var(std::move(text)); break;
        }
        return true;
      }
    }
  }

  bool node_list(NodeList& out) {
    std::uint64_t count = 0;
    return take(decode_varint(in_), count) && nodes(count, out);
  }

  [[gnu::noinline]] bool list_node(IRKind kind, IR& out) {
    NodeList items;
    if (!node_list(items)) return false;
    switch (kind) {
      case IRKind::List: out = make_list(std::move(items)); break;
      case IRKind::Program: out = make_program(std::move(items)); break;
      case IRKind::Tuple: out = make_tuple(std::move(items)); break;
      case IRKind::Set: out = make_set(std::move(items)); break;
      case IRKind::PatternOr: out = make_pattern_or(std::move(items)); break;
      default: out = make_pattern_tuple(std::move(items)); break;
    }
    return true;
  }

  [[gnu::noinline]] bool dict(IR& out) {
    std::uint64_t count = 0;
    if (!take(decode_varint(in_), count)) return false;
    DictEntries entries;
    entries.reserve(reservation(count, kFieldReserveCap));
    for (std::uint64_t i = 0; i < count; ++i) {
      // An entry is stored as a list of nodes that must hold exactly the key and the value.
      NodeList pair;
      if (!node_list(pair)) return false;
      if (pair.size() != 2) return fail(DecodeError::InvalidValue);
      entries.push_back(DictEntry{std::move(pair[0]), std::move(pair[1])});
    }
    out = make_dict(std::move(entries));
    return true;
  }

  bool kwargs(KwargsMap& out) {
    std::uint64_t count = 0;
    if (!take(decode_varint(in_), count)) return false;
    out.reserve(reservation(count, kKwargsReserveCap));
    for (std::uint64_t i = 0; i < count; ++i) {
      std::string name;
      IR value;
      if (!take(decode_string(in_), name) || !node(value)) return false;
      set_kwarg(out, std::move(name), std::move(value));
    }
    return true;
  }

  [[gnu::noinline]] bool op(IR& out) {
    std::uint32_t code_index = 0;
    if (!index(kIROpCodeCount, code_index)) return false;
    auto op = std::make_unique<OpNode>();
    op->opcode = static_cast<IROpCode>(code_index + 1);
    if (!node_list(op->args) || !kwargs(op->kwargs) || !take(decode_bool(in_), op->tail) ||
        !take(decode_varint(in_), op->start_byte) || !take(decode_varint(in_), op->end_byte)) {
      return false;
    }
    out.storage().emplace<index_of(IRKind::Op)>(std::move(op));
    return true;
  }

  [[gnu::noinline]] bool call(IR& out) {
    auto call = std::make_unique<CallNode>();
    if (!node(call->func) || !node_list(call->args) || !kwargs(call->kwargs) ||
        !take(decode_varint(in_), call->start_byte) || !take(decode_varint(in_), call->end_byte) ||
        !take(decode_bool(in_), call->tail)) {
      return false;
    }
    out.storage().emplace<index_of(IRKind::Call)>(std::move(call));
    return true;
  }

  [[gnu::noinline]] bool pattern_struct(IR& out) {
    auto p = std::make_unique<PatternStructNode>();
    bool has_variant = false;
    if (!take(decode_string(in_), p->name) || !take(decode_optional_marker(in_), has_variant)) return false;
    if (has_variant && !take(decode_string(in_), p->variant.emplace())) return false;
    std::uint64_t count = 0;
    if (!take(decode_varint(in_), count)) return false;
    p->fields.reserve(reservation(count, kFieldReserveCap));
    for (std::uint64_t i = 0; i < count; ++i) {
      if (!take(decode_string(in_), p->fields.emplace_back())) return false;
    }
    out.storage().emplace<index_of(IRKind::PatternStruct)>(std::move(p));
    return true;
  }

  [[gnu::noinline]] bool slice(IR& out) {
    auto s = std::make_unique<SliceNode>();
    if (!node(s->start) || !node(s->stop) || !node(s->step)) return false;
    out.storage().emplace<index_of(IRKind::Slice)>(std::move(s));
    return true;
  }

  bool optional_node(std::optional<IR>& out) {
    bool present = false;
    if (!take(decode_optional_marker(in_), present)) return false;
    return !present || node(out.emplace());
  }

  [[gnu::noinline]] bool broadcast(IR& out) {
    auto b = std::make_unique<BroadcastNode>();
    std::uint32_t type_index = 0;
    if (!optional_node(b->target) || !node(b->operator_) || !optional_node(b->operand) ||
        !index(kBroadcastTypeCount, type_index)) {
      return false;
    }
    b->broadcast_type = static_cast<BroadcastType>(type_index);
    out.storage().emplace<index_of(IRKind::Broadcast)>(std::move(b));
    return true;
  }

  ByteCursor& in_;
  std::uint64_t reserve_budget_;
  std::size_t depth_ = 0;
  DecodeError error_ = DecodeError::InvalidValue;
};

}  // namespace ir_binary_detail

void ir_write_binary(const IR& node, ByteBuffer& out) {
  ir_binary_detail::Encoder encoder(out);
  encoder.node(node);
  encoder.flush();
}

void ir_write_binary_all(std::span<const IR* const> nodes, ByteBuffer& out) {
  ir_binary_detail::Encoder encoder(out);
  for (const IR* node : nodes) encoder.node(*node);
  encoder.flush();
}

void ir_vec_write_binary(std::span<const IR> nodes, ByteBuffer& out) {
  ir_binary_detail::Encoder encoder(out);
  encoder.list(nodes);
  encoder.flush();
}

Decoded<IR> ir_read_binary(ByteCursor& in) {
  ir_binary_detail::Decoder decoder(in);
  IR node;
  if (!decoder.node(node)) return tl::unexpected(decoder.error());
  return node;
}

Decoded<NodeList> ir_vec_read_binary(ByteCursor& in, std::uint64_t count) {
  ir_binary_detail::Decoder decoder(in);
  NodeList nodes;
  if (!decoder.nodes(count, nodes)) return tl::unexpected(decoder.error());
  return nodes;
}

ByteBuffer encode_ir(const IR& node) {
  ByteBuffer out;
  ir_write_binary(node, out);
  return out;
}

Decoded<IR> decode_ir(std::span<const std::uint8_t> bytes) {
  ByteCursor in(bytes);
  return ir_read_binary(in);
}

}  // namespace velmor::ir
