// The short-key form is printed directly rather than through a document tree: the keys of each
// node object are written in their sorted order, which is fixed per variant, and only kwargs
// need sorting at run time.
#include "core/ir/ir_short_json.h"

#include <algorithm>
#include <vector>

#include "core/ir/float_text.h"

namespace velmor::ir {
namespace ir_short_json_detail {

class ShortFormWriter {
 public:
  ShortFormWriter(std::string& out, JsonStyle style) : json_(out, style) {}

  void node(const IR& n) {
    switch (n.kind()) {
      case IRKind::Int: append_json_int(out(), n.int_value()); return;
      case IRKind::Float: append_json_float(out(), n.float_value()); return;
      case IRKind::String: append_json_string(out(), n.text()); return;
      case IRKind::Bool: out() += n.bool_value() ? "true" : "false"; return;
      case IRKind::None: out() += "null"; return;
      case IRKind::PatternWildcard: out() += "\"_\""; return;
      case IRKind::Tuple: node_array(n.list()); return;
      case IRKind::Bytes: {
        static constexpr char kHex[] = "0123456789abcdef";
        std::string hex;
        hex.reserve(n.bytes().size() * 2);
        for (std::uint8_t b : n.bytes()) {
          hex += kHex[b >> 4];
          hex += kHex[b & 0xF];
        }
        single_key("bytes");
        append_json_string(out(), hex);
        json_.close('}');
        return;
      }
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
        single_key("pat_lit");
        node(n.pattern_literal());
        json_.close('}');
        return;
      case IRKind::Dict: {
        single_key("dict");
        const DictEntries& entries = n.dict();
        if (entries.empty()) {
          out() += "[]";
        } else {
          json_.open('[');
          for (std::size_t i = 0; i < entries.size(); ++i) {
            json_.member(i == 0);
            json_.open('[');
            json_.member(true);
            node(entries[i].key);
            json_.member(false);
            node(entries[i].value);
            json_.close(']');
          }
          json_.close(']');
        }
        json_.close('}');
        return;
      }
      case IRKind::Op: {
        const OpNode& op = n.op();
        json_.open('{');
        field(true, "args");
        node_array(op.args);
        field(false, "kwargs");
        kwargs(op.kwargs);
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
        field(false, "call");
        node(call.func);
        field(false, "kwargs");
        kwargs(call.kwargs);
        position_and_tail(call.start_byte, call.end_byte, call.tail);
        json_.close('}');
        return;
      }
      case IRKind::PatternStruct: {
        const PatternStructNode& p = n.pattern_struct();
        single_key("pat_struct");
        json_.open('{');
        field(true, "fields");
        if (p.fields.empty()) {
          out() += "[]";
        } else {
          json_.open('[');
          for (std::size_t i = 0; i < p.fields.size(); ++i) {
            json_.member(i == 0);
            append_json_string(out(), p.fields[i]);
          }
          json_.close(']');
        }
        field(false, "name");
        append_json_string(out(), p.name);
        field(false, "variant");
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
        single_key("slice");
        json_.open('[');
        json_.member(true);
        node(s.start);
        json_.member(false);
        node(s.stop);
        json_.member(false);
        node(s.step);
        json_.close(']');
        json_.close('}');
        return;
      }
      case IRKind::Broadcast: {
        const BroadcastNode& b = n.broadcast();
        json_.open('{');
        field(true, "broadcast");
        append_json_string(out(), broadcast_type_name(b.broadcast_type));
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
  std::string& out() { return json_.out(); }

  void field(bool first, std::string_view name) {
    json_.member(first);
    json_.key(name);
  }

  // Opens an object and starts its only member; the caller writes the value and closes.
  void single_key(std::string_view name) {
    json_.open('{');
    field(true, name);
  }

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

  void node_array(const NodeList& items) {
    if (items.empty()) {
      out() += "[]";
      return;
    }
    json_.open('[');
    for (std::size_t i = 0; i < items.size(); ++i) {
      json_.member(i == 0);
      node(items[i]);
    }
    json_.close(']');
  }

  void kwargs(const KwargsMap& map) {
    if (map.empty()) {
      out() += "{}";
      return;
    }
    std::vector<const std::pair<std::string, IR>*> sorted;
    sorted.reserve(map.size());
    for (const auto& entry : map) sorted.push_back(&entry);
    // std::string compares through char_traits<char>, i.e. as unsigned bytes.
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    json_.open('{');
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      field(i == 0, sorted[i]->first);
      node(sorted[i]->second);
    }
    json_.close('}');
  }

  // "pos" when either position is not zero, then "tail" only when set; both sort after the
  // other keys of Op and Call.
  void position_and_tail(std::uint64_t start, std::uint64_t end, bool tail) {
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

  JsonLayout json_;
};

}  // namespace ir_short_json_detail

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
