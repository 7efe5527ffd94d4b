// Debug text of IR nodes. Floats use the debug layout of float_text.h, not the JSON one.
#include "core/ir/ir_debug_text.h"

#include <charconv>

#include "core/ir/float_text.h"

namespace velmor::ir {
namespace ir_debug_text_detail {

// Appends a readable form of an IR tree to a string in one recursive walk. DebugWriter::node
// writes the variant name and then, depending on the kind, a payload in parentheses or a braced
// record, calling itself for child nodes. Texts and names go through append_debug_quoted, which
// decodes UTF-8 one character at a time and uses the range table to choose between copying a
// character and escaping it. The writer holds nothing but a reference to the caller's string, so
// text already in that string stays in front.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Characters shown escaped although they are valid text: separators other than the plain
// space, format and invisible characters, combining marks (they would attach to the quote),
// private-use and non-characters. Sorted by start.
constexpr CodeRange kEscapedRanges[] = {
    {0x00A0, 0x00A0},   {0x00AD, 0x00AD},   {0x0300, 0x036F},   {0x0483, 0x0489},   {0x0591, 0x05BD},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x064B, 0x065F},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x1680, 0x1680},   {0x180B, 0x180F},   {0x1AB0, 0x1AFF},   {0x1DC0, 0x1DFF},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},   {0x20D0, 0x20FF},   {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFE00, 0xFE0F},   {0xFE20, 0xFE2F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0xFFFE, 0xFFFF},   {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xE0100, 0xE01EF}, {0xF0000, 0x10FFFF},
};

// The scan relies on the table being sorted: the first range that starts above c ends it, so an
// entry added out of order could be missed. U+00E9 lies after 00AD and before 0300, so the third
// range answers false; U+0301 falls inside that range and gives true.
bool needs_unicode_escape(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  for (const CodeRange& r : kEscapedRanges) {
    if (c < r.first) return false;
    if (c <= r.last) return true;
  }
  return false;
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when the bytes are not valid
// UTF-8 (then the caller shows U+FFFD for one byte).
std::size_t decode_utf8(std::string_view text, std::size_t i, char32_t& cp) {
  // With a signed char, bytes from 0x80 up would be negative and pass the ASCII test below.
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  char32_t min;
  if (b0 < 0x80) {
    cp = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    // min is the smallest code point that needs this length; the final check uses it to refuse
    // overlong forms such as C0 80, which would decode to 0.
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    // A continuation byte (10xxxxxx) or a byte from F8 up cannot start a sequence.
    return 0;
  }
  if (i + len > text.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void append_unicode_escape(std::string& out, char32_t c) {
  char buf[16];
  // The hex digits carry no leading zeros, and a 32-bit value needs at most eight of them, so the
  // buffer is large enough.
  auto r = std::to_chars(buf, buf + sizeof buf, static_cast<std::uint32_t>(c), 16);
  out += "\\u{";
  out.append(buf, r.ptr);
  out += '}';
}

class DebugWriter {
 public:
  explicit DebugWriter(std::string& out) : out_(out) {}

  // Kinds with a parenthesised payload break out of the switch and share the closing parenthesis
  // after it. Unit variants and records return, because they have none to close; a new case must
  // pick the matching exit.
  void node(const IR& n) {
    const IRKind kind = n.kind();
    out_ += ir_kind_name(kind);
    switch (kind) {
      case IRKind::None:
      case IRKind::PatternWildcard:
        return;
      case IRKind::Int:
        open_paren();
        integer(n.int_value());
        break;
      case IRKind::Float:
        open_paren();
        append_debug_float(out_, n.float_value());
        break;
      case IRKind::Bool:
        open_paren();
        out_ += n.bool_value() ? "true" : "false";
        break;
      case IRKind::String:
      case IRKind::BigInt:
      case IRKind::Decimal:
      case IRKind::Imaginary:
      case IRKind::Identifier:
      case IRKind::PatternVar:
        open_paren();
        append_debug_quoted(out_, n.text());
        break;
      case IRKind::Bytes: {
        open_paren();
        out_ += '[';
        bool first = true;
        for (std::uint8_t b : n.bytes()) {
          separator(first);
          // Bytes print as decimal numbers, so 0x01 0xFF becomes [1, 255].
          integer(b);
        }
        out_ += ']';
        break;
      }
      case IRKind::Ref:
        open_paren();
        append_debug_quoted(out_, n.ref().name);
        out_ += ", ";
        integer(n.ref().start);
        out_ += ", ";
        integer(n.ref().end);
        break;
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        open_paren();
        node_list(n.list());
        break;
      case IRKind::Dict: {
        open_paren();
        out_ += '[';
        bool first = true;
        for (const DictEntry& e : n.dict()) {
          separator(first);
          out_ += '(';
          node(e.key);
          out_ += ", ";
          node(e.value);
          out_ += ')';
        }
        out_ += ']';
        break;
      }
      case IRKind::PatternLiteral:
        open_paren();
        node(n.pattern_literal());
        break;
      case IRKind::Op: {
        // Op prints tail before the byte offsets and Call prints it after them, the same field
        // orders that the JSON reader uses for the two records.
        const OpNode& op = n.op();
        out_ += " { opcode: ";
        out_ += ir_opcode_name(op.opcode);
        out_ += ", args: ";
        node_list(op.args);
        out_ += ", kwargs: ";
        kwargs(op.kwargs);
        out_ += ", tail: ";
        out_ += op.tail ? "true" : "false";
        out_ += ", start_byte: ";
        integer(op.start_byte);
        out_ += ", end_byte: ";
        integer(op.end_byte);
        out_ += " }";
        return;
      }
      case IRKind::Call: {
        const CallNode& call = n.call();
        out_ += " { func: ";
        node(call.func);
        out_ += ", args: ";
        node_list(call.args);
        out_ += ", kwargs: ";
        kwargs(call.kwargs);
        out_ += ", start_byte: ";
        integer(call.start_byte);
        out_ += ", end_byte: ";
        integer(call.end_byte);
        out_ += ", tail: ";
        out_ += call.tail ? "true" : "false";
        out_ += " }";
        return;
      }
      case IRKind::PatternStruct: {
        const PatternStructNode& p = n.pattern_struct();
        out_ += " { name: ";
        append_debug_quoted(out_, p.name);
        out_ += ", variant: ";
        if (p.variant) {
          out_ += "Some(";
          append_debug_quoted(out_, *p.variant);
          out_ += ')';
        } else {
          out_ += "None";
        }
        out_ += ", fields: [";
        bool first = true;
        for (const std::string& f : p.fields) {
          separator(first);
          append_debug_quoted(out_, f);
        }
        out_ += "] }";
        return;
      }
      case IRKind::PatternEnum:
        out_ += " { enum_name: ";
        append_debug_quoted(out_, n.pattern_enum().enum_name);
        out_ += ", variant_name: ";
        append_debug_quoted(out_, n.pattern_enum().variant_name);
        out_ += " }";
        return;
      case IRKind::Slice:
        out_ += " { start: ";
        node(n.slice().start);
        out_ += ", stop: ";
        node(n.slice().stop);
        out_ += ", step: ";
        node(n.slice().step);
        out_ += " }";
        return;
      case IRKind::Broadcast: {
        const BroadcastNode& b = n.broadcast();
        out_ += " { target: ";
        optional_node(b.target);
        out_ += ", operator: ";
        node(b.operator_);
        out_ += ", operand: ";
        optional_node(b.operand);
        out_ += ", broadcast_type: ";
        out_ += broadcast_type_name(b.broadcast_type);
        out_ += " }";
        return;
      }
    }
    out_ += ')';
  }

 private:
  void open_paren() { out_ += '('; }

  // Each sequence owns its flag, so nested lists do not disturb the commas of the outer one.
  void separator(bool& first) {
    if (!first) out_ += ", ";
    first = false;
  }

  template <class Int>
  void integer(Int v) {
    // The longest 64-bit integer has 20 characters with its sign, which fits.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }

  void node_list(const NodeList& items) {
    out_ += '[';
    bool first = true;
    for (const IR& item : items) {
      separator(first);
      node(item);
    }
    out_ += ']';
  }

  void kwargs(const KwargsMap& map) {
    out_ += '{';
    bool first = true;
    for (auto it = map.begin(); it != map.end(); ++it) {
      separator(first);
      append_debug_quoted(out_, it.key());
      out_ += ": ";
      node(it.value());
    }
    out_ += '}';
  }

  // The Some(...) wrapper keeps a present None node distinct from an absent one.
  void optional_node(const std::optional<IR>& n) {
    if (!n) {
      out_ += "None";
      return;
    }
    out_ += "Some(";
    node(*n);
    out_ += ')';
  }

  std::string& out_;
};

}  // namespace ir_debug_text_detail

// Every pass through the loop advances i by at least one byte, so malformed input cannot stall it.
// Single quotes are copied unescaped.
void append_debug_quoted(std::string& out, std::string_view text) {
  using namespace ir_debug_text_detail;
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    switch (c) {
      // These continue statements belong to the while loop, not the switch, and skip the decoding
      // below.
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      default: break;
    }
    char32_t cp = 0;
    const std::size_t len = decode_utf8(text, i, cp);
    if (len == 0) {
      // One bad byte is consumed at a time and decoding resumes at the next, so a truncated E2 82
      // at the end of the text shows two replacement escapes.
      append_unicode_escape(out, 0xFFFD);
      ++i;
    } else if (needs_unicode_escape(cp)) {
      append_unicode_escape(out, cp);
      i += len;
    } else {
      out.append(text.data() + i, len);
      i += len;
    }
  }
  out += '"';
}

void append_ir_debug_text(std::string& out, const IR& node) { ir_debug_text_detail::DebugWriter(out).node(node); }

std::string ir_debug_text(const IR& node) {
  std::string out;
  append_ir_debug_text(out, node);
  return out;
}

}  // namespace velmor::ir
