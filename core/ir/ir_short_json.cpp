// The short-key form is printed directly rather than through a document tree: the keys of each
// node object are written in their sorted order, which is fixed per variant, and only kwargs
// need sorting at run time. The walk over children is the one both JSON forms share
// (ir_json_walker.h); this file says only how each variant is shaped.
#include "core/ir/ir_short_json.h"

#include "core/ir/float_text.h"
#include "core/ir/ir_json_walker.h"

namespace velmor::ir {
namespace ir_short_json_detail {

// Turns an IR tree into short-key JSON by recursive descent: node() picks a shape from the node's
// kind and appends its text straight to the caller's string. Plain literals and tuples come out
// bare, while the other shapes are objects, many with a single key that tells the kind. Child
// nodes lead back into node(), so the recursion goes as deep as the tree. Keys appear in the order
// the calls stand here, so a new key has to be put at its sorted place by hand.
class ShortFormWriter : public IrJsonWalker<ShortFormWriter> {
 public:
  ShortFormWriter(std::string& out, JsonStyle style) : IrJsonWalker(out, style, "  ") {}

  // Each case must write exactly one JSON value, because the caller has already written the key or
  // separator before it. There is no default: a kind without a case would write nothing and leave
  // a key without a value.
  void node(const IR& n) {
    switch (n.kind()) {
      case IRKind::Int: append_json_int(out(), n.int_value()); return;
      case IRKind::Float: append_json_float(out(), n.float_value()); return;
      case IRKind::String: append_json_string(out(), n.text()); return;
      case IRKind::Bool: bool_value(n.bool_value()); return;
      case IRKind::None: out() += "null"; return;
      // Prints the same as a String node whose text is "_", so the output alone can't tell the two
      // apart.
      case IRKind::PatternWildcard: out() += "\"_\""; return;
      case IRKind::Tuple: node_array(n.list()); return;
      case IRKind::Bytes: {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(n.bytes().size() * 2);
        for (std::uint8_t b : n.bytes()) {
          // High half first, two digits per byte: 0xAF gives 'a' (10) and then 'f' (15).
          hex += kHex[b >> 4];
          hex += kHex[b & 0xF];
        }
        text_under("bytes", hex);
        return;
      }
      // Kept as a string, so a reader that parses JSON numbers as doubles can't round it.
      case IRKind::BigInt: text_under("bigint", n.text()); return;
      case IRKind::Decimal: text_under("decimal", n.text()); return;
      case IRKind::Imaginary: text_under("imaginary", n.text()); return;
      case IRKind::Identifier: text_under("id", n.text()); return;
      case IRKind::PatternVar: text_under("pat_var", n.text()); return;
      case IRKind::Ref: text_under("ref", n.ref().name); return;
      case IRKind::List: array_under("list", n.list()); return;
      case IRKind::Program: array_under("program", n.list()); return;
      case IRKind::Set: array_under("set", n.list()); return;
      case IRKind::PatternOr: array_under("pat_or", n.list()); return;
      case IRKind::PatternTuple: array_under("pat_tuple", n.list()); return;
      case IRKind::PatternLiteral:
        // single_key also opens the object, which is why a close follows without a visible open. A
        // literal 5 gives {"pat_lit":5} in compact layout.
        single_key("pat_lit");
        node(n.pattern_literal());
        json_.close('}');
        return;
      case IRKind::Dict:
        single_key("dict");
        dict_entries(n.dict());
        json_.close('}');
        return;
      case IRKind::Op: {
        const OpNode& op = n.op();
        json_.open('{');
        field(true, "args");
        node_array(op.args);
        field(false, "kwargs");
        kwargs(op.kwargs, KwargsOrder::Sorted);
        field(false, "op");
        append_json_string(out(), ir_opcode_name(op.opcode));
        position_and_tail(op.start_byte, op.end_byte, op.tail);
        json_.close('}');
        return;
      }
      case IRKind::Call: {
        const CallNode& call = n.call();
        json_.open('{');
        field(true, "args");
        node_array(call.args);
        // "call" sorts between "args" and "kwargs", so the callee is written after the arguments.
        field(false, "call");
        node(call.func);
        field(false, "kwargs");
        kwargs(call.kwargs, KwargsOrder::Sorted);
        position_and_tail(call.start_byte, call.end_byte, call.tail);
        json_.close('}');
        return;
      }
      case IRKind::PatternStruct: {
        const PatternStructNode& p = n.pattern_struct();
        single_key("pat_struct");
        // A second object inside the one single_key opened, hence the two closes at the end.
        json_.open('{');
        field(true, "fields");
        string_array(p.fields);
        field(false, "name");
        append_json_string(out(), p.name);
        field(false, "variant");
        // A missing variant keeps its key with null, unlike the optional children of Broadcast,
        // whose keys are left out.
        if (p.variant) {
          append_json_string(out(), *p.variant);
        } else {
          out() += "null";
        }
        json_.close('}');
        json_.close('}');
        return;
      }
      case IRKind::PatternEnum: {
        const PatternEnumNode& p = n.pattern_enum();
        single_key("pat_enum");
        json_.open('{');
        field(true, "enum");
        append_json_string(out(), p.enum_name);
        field(false, "variant");
        append_json_string(out(), p.variant_name);
        json_.close('}');
        json_.close('}');
        return;
      }
      case IRKind::Slice: {
        const SliceNode& s = n.slice();
        // Position alone tells the three parts apart, so all of them are written, in this order.
        const IR* parts[] = {&s.start, &s.stop, &s.step};
        single_key("slice");
        array(3, [&](std::size_t i) { node(*parts[i]); });
        json_.close('}');
        return;
      }
      case IRKind::Broadcast: {
        const BroadcastNode& b = n.broadcast();
        json_.open('{');
        field(true, "broadcast");
        append_json_string(out(), broadcast_type_name(b.broadcast_type));
        // Leaving out an optional key keeps the rest sorted: "operand" comes before "operator"
        // ('n' < 't'), and "target" after both.
        if (b.operand) {
          field(false, "operand");
          node(*b.operand);
        }
        field(false, "operator");
        node(b.operator_);
        if (b.target) {
          field(false, "target");
          node(*b.target);
        }
        json_.close('}');
        return;
      }
    }
  }

 private:
  void text_under(std::string_view name, std::string_view text) {
    single_key(name);
    append_json_string(out(), text);
    json_.close('}');
  }

  void array_under(std::string_view name, const NodeList& items) {
    single_key(name);
    node_array(items);
    json_.close('}');
  }

  // "pos" when either position is not zero, then "tail" only when set; both sort after the
  // other keys of Op and Call.
  void position_and_tail(std::uint64_t start, std::uint64_t end, bool tail) {
    // One nonzero end is enough to write both: 0 and 5 give [0,5].
    if (start != 0 || end != 0) {
      field(false, "pos");
      json_.open('[');
      json_.member(true);
      append_json_uint(out(), start);
      json_.member(false);
      append_json_uint(out(), end);
      json_.close(']');
    }
    if (tail) {
      field(false, "tail");
      out() += "true";
    }
  }
};

}  // namespace ir_short_json_detail

// Appends without clearing, so text already in `out` stays in front of the JSON.
void ir_write_short_json(const IR& node, std::string& out, JsonStyle style) {
  ir_short_json_detail::ShortFormWriter(out, style).node(node);
}

std::string to_short_json(const IR& node, JsonStyle style) {
  std::string out;
  out.reserve(128);
  ir_write_short_json(node, out, style);
  return out;
}

std::string ir_short_json_pretty(const IR& node) { return to_short_json(node, JsonStyle::Pretty); }

}  // namespace velmor::ir
