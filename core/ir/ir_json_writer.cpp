// The full-form writer streams tokens into the output in one walk of the tree; it builds no
// document. The walk over children is the one both JSON forms share (ir_json_walker.h); this
// file says only how each variant is shaped: {"Variant": payload}, records by field name.
#include "core/ir/ir_json_writer.h"

#include "core/ir/float_text.h"
#include "core/ir/ir_json_walker.h"

namespace velmor::ir {
namespace ir_json_writer_detail {

// node() and payload() call each other: node() writes the wrapper naming the variant, payload()
// the value inside it, and nested nodes go back through node(), so every child gets a wrapper of
// its own. A List holding the Int 5 comes out compact as {"List":[{"Int":5}]}.
class FullFormWriter : public IrJsonWalker<FullFormWriter> {
 public:
  FullFormWriter(std::string& out, JsonStyle style, std::string_view indent) : IrJsonWalker(out, style, indent) {}

  void node(const IR& n) {
    const IRKind kind = n.kind();
    const std::string_view name = ir_kind_name(kind);
    // These two carry no data, so None becomes the quoted string "None" and no object is opened.
    if (kind == IRKind::None || kind == IRKind::PatternWildcard) {
      append_json_string(out(), name);
      return;
    }
    // The object stays open after this call; payload() must write exactly one value before the
    // brace is closed below, or the text stops being valid JSON.
    single_key(name);
    payload(n);
    json_.close('}');
  }

 private:
  // The kind picks the accessor, so each case may read only the form that belongs to its kind.
  void payload(const IR& n) {
    switch (n.kind()) {
      case IRKind::Int: append_json_int(out(), n.int_value()); return;
      case IRKind::Float: append_json_float(out(), n.float_value()); return;
      case IRKind::Bool: bool_value(n.bool_value()); return;
      // The stored text is written as a JSON string even for the numeric kinds, so a BigInt's
      // digits appear in quotes and not as a JSON number.
      case IRKind::String:
      case IRKind::BigInt:
      case IRKind::Decimal:
      case IRKind::Imaginary:
      case IRKind::Identifier:
      case IRKind::PatternVar:
        append_json_string(out(), n.text());
        return;
      // Bytes are written as numbers, not text: the bytes 0x01 0xFF give [1,255], and an empty
      // sequence gives [].
      case IRKind::Bytes: {
        const ByteSeq& bytes = n.bytes();
        array(bytes.size(), [&](std::size_t i) { append_json_uint(out(), bytes[i]); });
        return;
      }
      case IRKind::List:
      case IRKind::Program:
      case IRKind::Tuple:
      case IRKind::Set:
      case IRKind::PatternOr:
      case IRKind::PatternTuple:
        node_array(n.list());
        return;
      // Ref is positional: name, start and end have no keys, so their order alone tells them
      // apart. Only the first member() call gets true, since the later ones follow another
      // element.
      case IRKind::Ref: {
        const RefNode& r = n.ref();
        json_.open('[');
        json_.member(true);
        append_json_string(out(), r.name);
        json_.member(false);
        append_json_int(out(), r.start);
        json_.member(false);
        append_json_int(out(), r.end);
        json_.close(']');
        return;
      }
      case IRKind::Dict: dict_entries(n.dict()); return;
      // Op puts tail before the two byte offsets while Call puts it after them; the order is part
      // of the written text, so the two cases can't share one tail sequence unchanged.
      case IRKind::Op: {
        const OpNode& op = n.op();
        json_.open('{');
        field(true, "opcode");
        append_json_string(out(), ir_opcode_name(op.opcode));
        field(false, "args");
        node_array(op.args);
        field(false, "kwargs");
        // Stored order keeps the keywords as the tree holds them; sorting here would change the
        // text.
        kwargs(op.kwargs, KwargsOrder::Stored);
        field(false, "tail");
        bool_value(op.tail);
        field(false, "start_byte");
        append_json_uint(out(), op.start_byte);
        field(false, "end_byte");
        append_json_uint(out(), op.end_byte);
        json_.close('}');
        return;
      }
      case IRKind::Call: {
        const CallNode& call = n.call();
        json_.open('{');
        field(true, "func");
        node(call.func);
        field(false, "args");
        node_array(call.args);
        field(false, "kwargs");
        kwargs(call.kwargs, KwargsOrder::Stored);
        field(false, "start_byte");
        append_json_uint(out(), call.start_byte);
        field(false, "end_byte");
        append_json_uint(out(), call.end_byte);
        field(false, "tail");
        bool_value(call.tail);
        json_.close('}');
        return;
      }
      // The literal is a complete node, so its own wrapper nests inside this one:
      // {"PatternLiteral":{"Int":1}}.
      case IRKind::PatternLiteral: node(n.pattern_literal()); return;
      case IRKind::PatternStruct: {
        const PatternStructNode& p = n.pattern_struct();
        json_.open('{');
        field(true, "name");
        append_json_string(out(), p.name);
        field(false, "variant");
        // The key is written even without a variant, with null as its value, so the object has the
        // same three members either way.
        if (p.variant) {
          append_json_string(out(), *p.variant);
        } else {
          out() += "null";
        }
        field(false, "fields");
        string_array(p.fields);
        json_.close('}');
        return;
      }
      case IRKind::PatternEnum: {
        const PatternEnumNode& p = n.pattern_enum();
        json_.open('{');
        field(true, "enum_name");
        append_json_string(out(), p.enum_name);
        field(false, "variant_name");
        append_json_string(out(), p.variant_name);
        json_.close('}');
        return;
      }
      // All three bounds are nodes and go through node(), so a None bound reads "None" in quotes
      // and not null.
      case IRKind::Slice: {
        const SliceNode& s = n.slice();
        json_.open('{');
        field(true, "start");
        node(s.start);
        field(false, "stop");
        node(s.stop);
        field(false, "step");
        node(s.step);
        json_.close('}');
        return;
      }
      // Only target and operand may be absent, and then they read null; the operator is a node in
      // every case.
      case IRKind::Broadcast: {
        const BroadcastNode& b = n.broadcast();
        json_.open('{');
        field(true, "target");
        optional_node(b.target);
        field(false, "operator");
        node(b.operator_);
        field(false, "operand");
        optional_node(b.operand);
        field(false, "broadcast_type");
        append_json_string(out(), broadcast_type_name(b.broadcast_type));
        json_.close('}');
        return;
      }
      // Listing these two instead of adding a default keeps every kind named in the switch, so a
      // compiler that checks enum switches can point out a kind added later.
      case IRKind::None:
      case IRKind::PatternWildcard:
        return;  // written as bare names by node()
    }
  }
};

}  // namespace ir_json_writer_detail

// A new writer is made for each call, while out keeps what it already held.
void ir_write_json(const IR& node, std::string& out) {
  ir_json_writer_detail::FullFormWriter(out, JsonStyle::Compact, "").node(node);
}

void ir_write_json_pretty(const IR& node, std::string& out, std::string_view indent) {
  ir_json_writer_detail::FullFormWriter(out, JsonStyle::Pretty, indent).node(node);
}

std::string to_json(const IR& node, JsonStyle style) {
  std::string out;
  // 128 is only a starting capacity that spares small nodes a few reallocations; longer texts
  // still grow the string.
  out.reserve(128);
  if (style == JsonStyle::Pretty) {
    ir_write_json_pretty(node, out);
  } else {
    ir_write_json(node, out);
  }
  return out;
}

}  // namespace velmor::ir
