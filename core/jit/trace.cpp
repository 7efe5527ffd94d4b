/*
 * Turns traces into readable text and into a compact byte form, and reads the byte form back.
 * payload_of decides which fields of an op count for its kind, and the printer, the encoder and
 * the decoder all go by it. The bytes carry no field tags, so encoder and decoder must visit the
 * same fields in the same order, and a change to one needs the same change in the other. Decoding
 * runs through Reader, which checks bounds, moves the caller's position forward and hands back the
 * first error as text.
 */
#include "core/jit/trace.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>

#include "core/jit/jit_messages.h"
#include "core/vm/opcode.h"

namespace velmor::jit {
namespace {

// Indexed by the numeric value of TraceOpKind, so the order has to match the enum. A surplus name
// does not compile, but a forgotten one leaves an empty name at the end and shifts those after the
// gap.
constexpr std::array<std::string_view, kTraceOpKindCount> kKindNames = {
    "LoadConstInt", "LoadConstFloat", "LoadLocal", "StoreLocal", "StoreScope", "DupTop", "PopTop",
    "AddInt", "SubInt", "MulInt", "DivInt", "ModInt", "LtInt", "LeInt", "GtInt", "GeInt", "EqInt", "NeInt",
    "AddFloat", "SubFloat", "MulFloat", "DivFloat", "LtFloat", "LeFloat", "GtFloat", "GeFloat", "EqFloat",
    "NeFloat", "Jump", "Break", "Continue", "JumpIfFalse", "JumpIfTrue", "GuardInt", "GuardFloat", "GuardTrue",
    "GuardFalse", "GuardNameValue", "LoopBack", "Exit", "Fallback", "CallSelf", "TailCallSelf", "CallPure",
    "AbsInt", "MinInt", "MaxInt", "RoundInt", "IntCastInt", "BoolInt", "CallBuiltinPure",
    "PowInt", "PowFloat", "FloorDivInt", "AndInt", "OrInt", "XorInt", "NotInt", "ShlInt", "ShrInt",
    "LoadObjectLocal", "ItemInt", "ItemFloat", "FieldInt", "FieldFloat",
    "AbsFloat", "IntCastFloat", "RoundFloat", "RoundFloatDigits", "MinFloat", "MaxFloat", "FloorDivFloat", "ModFloat",
};

enum class Payload : uint8_t { None, Int, Float, Unsigned, Opcode, Pure, NameValue, Builtin, Field };

// A kind not listed here counts as having no payload: its fields would be left out of the bytes
// without an error, so a new kind that carries data needs a case.
Payload payload_of(TraceOpKind k) {
  switch (k) {
    case TraceOpKind::LoadConstInt: return Payload::Int;
    case TraceOpKind::LoadConstFloat: return Payload::Float;
    case TraceOpKind::LoadLocal: case TraceOpKind::StoreLocal: case TraceOpKind::StoreScope:
    case TraceOpKind::Jump: case TraceOpKind::JumpIfFalse: case TraceOpKind::JumpIfTrue:
    case TraceOpKind::GuardInt: case TraceOpKind::GuardFloat: case TraceOpKind::CallSelf:
    case TraceOpKind::TailCallSelf:
    case TraceOpKind::LoadObjectLocal: case TraceOpKind::ItemInt: case TraceOpKind::ItemFloat:
      return Payload::Unsigned;
    case TraceOpKind::Fallback: return Payload::Opcode;
    case TraceOpKind::CallPure: return Payload::Pure;
    case TraceOpKind::GuardNameValue: return Payload::NameValue;
    case TraceOpKind::CallBuiltinPure: return Payload::Builtin;
    case TraceOpKind::FieldInt: case TraceOpKind::FieldFloat: return Payload::Field;
    default: return Payload::None;
  }
}

// A Rust-like debug form of a string: quotes, with quotes and backslashes escaped.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string float_text(double v) {
  std::string s = fmt::format("{}", v);
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";  // 1 -> 1.0; inf and nan stay
  return s;
}

// Seven bits per byte, lowest group first, with the top bit set on each byte but the last: 300
// becomes 0xAC 0x02.
void put_varint(std::vector<uint8_t>& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}
// Folds the sign into bit 0 so that small negative numbers stay short: 0, -1, 1, -3 become 0, 1,
// 2, 5. A plain varint of -1 would take ten bytes.
void put_zigzag(std::vector<uint8_t>& out, int64_t v) {
  put_varint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}
void put_string(std::vector<uint8_t>& out, std::string_view s) {
  put_varint(out, s.size());
  out.insert(out.end(), s.begin(), s.end());
}

// Borrows both the bytes and the caller's position. Since the position is a reference, several
// readers over the same variable continue where the last one stopped; after an error it stays
// wherever reading ended.
class Reader {
 public:
  Reader(std::span<const uint8_t> b, std::size_t& pos) : b_(b), pos_(pos) {}

  // A limit of 10 bytes reads a 64-bit value, a limit of 5 a 32-bit one. Running out of input and
  // running past the limit give different errors.
  tl::expected<uint64_t, std::string> varint(unsigned max_bytes = 10) {
    uint64_t v = 0;
    for (unsigned i = 0; i < max_bytes; ++i) {
      if (pos_ >= b_.size()) return tl::unexpected(std::string(msg::kDecodeEnd));
      const uint8_t byte = b_[pos_++];
      const uint64_t group = byte & 0x7F;
      const unsigned shift = 7 * i;
      // Nine groups fill 63 bits, so the tenth byte has room for one more bit; a larger group
      // would lose bits in the shift. The next line does the same for 32 bits, where the fifth
      // byte has room for four.
      if (shift == 63 && group > 1) return tl::unexpected(std::string(msg::kDecodeVarint));
      if (max_bytes == 5 && shift == 28 && group > 0xF) return tl::unexpected(std::string(msg::kDecodeVarint));
      v |= group << shift;
      if ((byte & 0x80) == 0) return v;
    }
    return tl::unexpected(std::string(msg::kDecodeVarint));
  }
  tl::expected<int64_t, std::string> zigzag() {
    // Undoes put_zigzag: 5 gives 2 ^ -1, which is -3.
    return varint().map([](uint64_t u) { return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1); });
  }
  tl::expected<uint8_t, std::string> byte() {
    if (pos_ >= b_.size()) return tl::unexpected(std::string(msg::kDecodeEnd));
    return b_[pos_++];
  }
  tl::expected<bool, std::string> boolean() {
    auto b = byte();
    if (!b) return tl::unexpected(b.error());
    if (*b > 1) return tl::unexpected(fmt::format(msg::kDecodeBadBool, *b));
    return *b == 1;
  }
  tl::expected<double, std::string> f64() {
    // Compares the bytes left instead of adding 8 to the position, so the sum can't overflow; the
    // first test keeps the subtraction from wrapping.
    if (pos_ > b_.size() || b_.size() - pos_ < 8) return tl::unexpected(std::string(msg::kDecodeEnd));
    uint64_t bits = 0;
    // Starts at the last byte because the lowest one comes first in the input, whatever the byte
    // order of the machine.
    for (int i = 7; i >= 0; --i) bits = (bits << 8) | b_[pos_ + static_cast<std::size_t>(i)];
    pos_ += 8;
    return std::bit_cast<double>(bits);
  }
  tl::expected<std::string, std::string> string() {
    auto n = varint();
    if (!n) return tl::unexpected(n.error());
    // The length was just read, so the position is at most the size and the subtraction can't
    // wrap. The test comes before the string is built, so a huge length allocates nothing.
    if (*n > b_.size() - pos_) return tl::unexpected(std::string(msg::kDecodeEnd));
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), static_cast<std::size_t>(*n));
    pos_ += static_cast<std::size_t>(*n);
    if (!valid_utf8(s)) return tl::unexpected(std::string(msg::kDecodeUtf8));
    return s;
  }

 private:
  static bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<uint8_t>(s[i]);
      // The lead byte gives the sequence length; 0 stands for a byte that can't start one, such as
      // a stray continuation byte.
      std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (n == 0 || i + n > s.size()) return false;
      uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
      for (std::size_t k = 1; k < n; ++k) {
        const auto cc = static_cast<uint8_t>(s[i + k]);
        if ((cc & 0xC0) != 0x80) return false;
        cp = (cp << 6) | (cc & 0x3F);
      }
      // Refuses values written longer than needed (0xC0 0x80 would decode to 0), values past
      // 0x10FFFF and the surrogate range.
      if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
          (cp >= 0xD800 && cp <= 0xDFFF))
        return false;
      i += n;
    }
    return true;
  }
  std::span<const uint8_t> b_;
  std::size_t& pos_;
};

// Unwraps a result into a new variable or returns its error from the enclosing function. It
// expands to several statements and declares two names, so it needs a block of its own in a switch
// case and can't be the lone body of an if.
#define JIT_TRY(var, expr)                                   \
  auto var##_r = (expr);                                     \
  if (!var##_r) return tl::unexpected(std::move(var##_r.error())); \
  auto var = *var##_r

}  // namespace

std::string_view trace_op_kind_name(TraceOpKind kind) {
  const auto i = static_cast<unsigned>(kind);
  return i < kKindNames.size() ? kKindNames[i] : "?";
}

bool Trace::has_fallback() const {
  for (const TraceOp& op : ops)
    if (op.kind == TraceOpKind::Fallback) return true;
  return false;
}

// A trace of another kind than Function needs a nonzero iteration count as well; a fallback op
// rules out both.
bool Trace::compilable() const {
  if (has_fallback()) return false;
  return kind == TraceKind::Function || iterations != 0;
}

std::string trace_op_text(const TraceOp& op) {
  const std::string_view name = trace_op_kind_name(op.kind);
  // These kinds print named fields and must be caught before the payload switch, which would print
  // CallSelf as a bare number and the others by name alone.
  switch (op.kind) {
    case TraceOpKind::CallSelf:
    case TraceOpKind::TailCallSelf:
      return fmt::format("{} {{ num_args: {} }}", name, op.arg);
    case TraceOpKind::CallPure:
      return fmt::format("{} {{ func_id: {}, num_args: {} }}", name, debug_quoted(op.text), op.arg2);
    case TraceOpKind::CallBuiltinPure:
      return fmt::format("{} {{ builtin_id: {}, num_args: {} }}", name, op.arg, op.arg2);
    case TraceOpKind::FieldInt:
    case TraceOpKind::FieldFloat:
      return fmt::format("{} {{ type_id: {}, field: {}, types_version: {} }}", name, op.arg, op.arg2,
                         static_cast<uint64_t>(op.value));
    default: break;
  }
  switch (payload_of(op.kind)) {
    case Payload::Int: return fmt::format("{}({})", name, op.value);
    case Payload::Float: return fmt::format("{}({})", name, float_text(op.fvalue));
    case Payload::Unsigned: return fmt::format("{}({})", name, op.arg);
    case Payload::Opcode: return fmt::format("{}({})", name, vm::opcode_name(static_cast<vm::OpCode>(op.arg)));
    case Payload::NameValue: return fmt::format("{}({}, {})", name, debug_quoted(op.text), op.value);
    default: return std::string(name);
  }
}

void encode_trace_op(const TraceOp& op, std::vector<uint8_t>& out) {
  put_varint(out, static_cast<uint64_t>(op.kind));
  switch (payload_of(op.kind)) {
    case Payload::None: break;
    case Payload::Int: put_zigzag(out, op.value); break;
    case Payload::Float: {
      const auto bits = std::bit_cast<uint64_t>(op.fvalue);
      // Writes the raw bits, lowest byte first, so -0.0 and the bits of a NaN come back unchanged.
      for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(bits >> (8 * i)));
      break;
    }
    case Payload::Unsigned: put_varint(out, op.arg); break;
    // Opcodes count from 1 in memory and from 0 in the bytes, so `arg` must be at least 1 here;
    // the decoder adds the 1 back after its range check.
    case Payload::Opcode: put_varint(out, op.arg - 1); break;
    case Payload::Pure: put_string(out, op.text); put_varint(out, op.arg2); break;
    case Payload::NameValue: put_string(out, op.text); put_zigzag(out, op.value); break;
    case Payload::Builtin:
      // Both numbers get a single byte and must be below 256: 256 would be written as 0.
      out.push_back(static_cast<uint8_t>(op.arg));
      out.push_back(static_cast<uint8_t>(op.arg2));
      break;
    case Payload::Field:
      put_varint(out, op.arg);
      put_varint(out, op.arg2);
      put_varint(out, static_cast<uint64_t>(op.value));
      break;
  }
}

// Each list is preceded by its own count, and the optional function id by a 0 or 1 byte. The name
// and slot words are unsigned and go out as plain varints, while scope input values are signed and
// use zigzag.
void encode_trace(const Trace& t, std::vector<uint8_t>& out) {
  put_varint(out, static_cast<uint64_t>(t.kind));
  put_varint(out, t.header_pc);
  out.push_back(t.func_id ? 1 : 0);
  if (t.func_id) put_string(out, *t.func_id);
  put_varint(out, t.num_params);
  put_varint(out, t.ops.size());
  for (const TraceOp& op : t.ops) encode_trace_op(op, out);
  put_varint(out, t.pcs.size());
  for (uint64_t pc : t.pcs) put_varint(out, pc);
  put_varint(out, t.locals.size());
  for (uint64_t s : t.locals) put_varint(out, s);
  put_varint(out, t.num_locals);
  out.push_back(t.int_only ? 1 : 0);
  put_varint(out, t.iterations);
  put_varint(out, t.scope_inputs.size());
  for (const ScopeInput& s : t.scope_inputs) {
    put_string(out, s.name);
    put_zigzag(out, s.value);
    put_varint(out, s.slot);
  }
  put_varint(out, t.name_guards.size());
  for (const auto& [name, word] : t.name_guards) {
    put_string(out, name);
    put_varint(out, word);
  }
  put_varint(out, t.callable_slots.size());
  for (const auto& [slot, word] : t.callable_slots) {
    put_varint(out, slot);
    put_varint(out, word);
  }
}

tl::expected<TraceOp, std::string> decode_trace_op(std::span<const uint8_t> bytes, std::size_t& pos) {
  Reader r(bytes, pos);
  JIT_TRY(index, r.varint(5));
  // Checked before the cast, so that no op gets a kind outside the enum and the payload switch.
  if (index >= kTraceOpKindCount) return tl::unexpected(fmt::format(msg::kDecodeBadVariant, index, "TraceOp"));
  TraceOp op;
  op.kind = static_cast<TraceOpKind>(index);
  switch (payload_of(op.kind)) {
    case Payload::None: break;
    case Payload::Int: { JIT_TRY(v, r.zigzag()); op.value = v; break; }
    case Payload::Float: { JIT_TRY(v, r.f64()); op.fvalue = v; break; }
    case Payload::Unsigned: { JIT_TRY(v, r.varint()); op.arg = v; break; }
    case Payload::Opcode: {
      JIT_TRY(v, r.varint(5));
      if (v >= vm::kOpCodeCount) return tl::unexpected(fmt::format(msg::kDecodeBadVariant, v, "OpCode"));
      op.arg = v + 1;
      break;
    }
    case Payload::Pure: {
      JIT_TRY(s, r.string());
      JIT_TRY(n, r.varint());
      op.text = std::move(s);
      op.arg2 = n;
      break;
    }
    case Payload::NameValue: {
      JIT_TRY(s, r.string());
      JIT_TRY(v, r.zigzag());
      op.text = std::move(s);
      op.value = v;
      break;
    }
    case Payload::Builtin: {
      JIT_TRY(id, r.byte());
      JIT_TRY(n, r.byte());
      op.arg = id;
      op.arg2 = n;
      break;
    }
    case Payload::Field: {
      JIT_TRY(type_id, r.varint());
      JIT_TRY(field, r.varint());
      JIT_TRY(version, r.varint());
      op.arg = type_id;
      op.arg2 = field;
      op.value = static_cast<int64_t>(version);
      break;
    }
  }
  return op;
}

// Reads one trace and leaves `pos` just past it, so bytes that follow are left to the caller. Only
// the encoding is checked: the lengths of `ops` and `pcs`, for example, are not compared.
tl::expected<Trace, std::string> decode_trace(std::span<const uint8_t> bytes, std::size_t& pos) {
  Reader r(bytes, pos);
  Trace t;
  JIT_TRY(kind, r.varint(5));
  if (kind > 1) return tl::unexpected(fmt::format(msg::kDecodeBadVariant, kind, "TraceKind"));
  t.kind = static_cast<TraceKind>(kind);
  JIT_TRY(header, r.varint());
  t.header_pc = header;
  JIT_TRY(marker, r.byte());
  if (marker > 1) return tl::unexpected(fmt::format(msg::kDecodeBadOption, marker));
  if (marker == 1) {
    JIT_TRY(id, r.string());
    t.func_id = std::move(id);
  }
  JIT_TRY(params, r.varint());
  t.num_params = params;
  // Counts are not trusted for reservations: every element costs at least one byte.
  JIT_TRY(nops, r.varint());
  for (uint64_t i = 0; i < nops; ++i) {
    // The op is read by a second Reader over the same `pos`, so `r` goes on right after it.
    JIT_TRY(op, decode_trace_op(bytes, pos));
    t.ops.push_back(std::move(op));
  }
  JIT_TRY(npcs, r.varint());
  for (uint64_t i = 0; i < npcs; ++i) {
    JIT_TRY(pc, r.varint());
    t.pcs.push_back(pc);
  }
  JIT_TRY(nlocals, r.varint());
  for (uint64_t i = 0; i < nlocals; ++i) {
    JIT_TRY(s, r.varint());
    t.locals.push_back(s);
  }
  JIT_TRY(num_locals, r.varint());
  t.num_locals = num_locals;
  JIT_TRY(int_only, r.boolean());
  t.int_only = int_only;
  JIT_TRY(iterations, r.varint(5));
  // The five-byte limit has already held the value to 32 bits, so the cast drops nothing.
  t.iterations = static_cast<uint32_t>(iterations);
  JIT_TRY(ninputs, r.varint());
  for (uint64_t i = 0; i < ninputs; ++i) {
    JIT_TRY(name, r.string());
    JIT_TRY(v, r.zigzag());
    JIT_TRY(slot, r.varint());
    t.scope_inputs.push_back(ScopeInput{std::move(name), v, slot});
  }
  JIT_TRY(nguards, r.varint());
  for (uint64_t i = 0; i < nguards; ++i) {
    JIT_TRY(name, r.string());
    JIT_TRY(word, r.varint());
    t.name_guards.emplace_back(std::move(name), word);
  }
  JIT_TRY(nslots, r.varint());
  for (uint64_t i = 0; i < nslots; ++i) {
    JIT_TRY(slot, r.varint());
    JIT_TRY(word, r.varint());
    t.callable_slots.emplace_back(slot, word);
  }
  return t;
}

#undef JIT_TRY

}  // namespace velmor::jit
