// The full-form writer streams tokens into the output in one walk of the tree; it builds no
// document. Its recursion follows the tree: the trees it is given come from the transforms, the
// JSON reader and the binary decoder, all of which bound their depth.
#include "core/ir/ir_json_writer.h"

#include "core/ir/float_text.h"

namespace velmor::ir {
namespace ir_json_writer_detail {

class FullFormWriter {
 public:
  FullFormWriter(std::string& out, JsonStyle style, std::string_view indent) : json_(out, style, indent) {}

  void node(const IR& n) {
    const IRKind kind = n.kind();
    const std::string_view name = ir_kind_name(kind);
    if (kind == IRKind::None || kind == IRKind::PatternWildcard) {
      append_json_string(out(), name);
      return;
    }
    json_.open('{');
    json_.member(true);
    json_.key(name);
    payload(n);
    json_.close('}');
  }

 private:
  std::string& out() { return json_.out(); }

  void payload(const IR& n) {
    switch (n.kind()) {
      case IRKind::Int: append_json_int(out(), n.int_value()); return;
      case IRKind::Float: append_json_float(out(), n.float_value()); return;
      case IRKind::Bool: out() += n.bool_value() ? "true" : "false"; return;
      case IRKind::String:
      case IRKind::BigInt:
      case IRKind::Decimal:
      case IRKind::Imaginary:
      case IRKind::Identifier:
      case IRKind::PatternVar:
        append_json_string(out(), n.text());
        return;
      case IRKind::Bytes: {
        const ByteSeq& bytes = n.bytes();
        if (bytes.empty()) {
          out() += "[]";
          return;
        }
        json_.open('[');
        for (std::size_t i = 0; i < bytes.size(); ++i) {
          json_.member(i == 0);
          append_json_uint(out(), bytes[i]);
        }
        json_.close(']');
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
      case IRKind::Dict: {
        const DictEntries& entries = n.dict();
        if (entries.empty()) {
          out() += "[]";
          return;
        }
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
        return;
      }
      case IRKind::Op: {
        const OpNode& op = n.op();
        json_.open('{');
        field(true, "opcode");
        append_json_string(out(), ir_opcode_name(op.opcode));
        field(false, "args");
        node_array(op.args);
        field(false, "kwargs");
        kwargs(op.kwargs);
        field(false, "tail");
        out() += op.tail ? "true" : "false";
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
        kwargs(call.kwargs);
        field(false, "start_byte");
        append_json_uint(out(), call.start_byte);
        field(false, "end_byte");
        append_json_uint(out(), call.end_byte);
        field(false, "tail");
        out() += call.tail ? "true" : "false";
        json_.close('}');
        return;
      }
      case IRKind::PatternLiteral: node(n.pattern_literal()); return;
      case IRKind::PatternStruct: {
        const PatternStructNode& p = n.pattern_struct();
        json_.open('{');
        field(true, "name");
        append_json_string(out(), p.name);
        field(false, "variant");
        if (p.variant) {
          append_json_string(out(), *p.variant);
        } else {
          out() += "null";
        }
        field(false, "fields");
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
      case IRKind::None:
      case IRKind::PatternWildcard:
        return;  // written as bare names by node()
    }
  }

  void field(bool first, std::string_view name) {
    json_.member(first);
    json_.key(name);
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
    json_.open('{');
    bool first = true;
    for (auto it = map.begin(); it != map.end(); ++it) {
      field(first, it.key());
      node(it.value());
      first = false;
    }
    json_.close('}');
  }

  void optional_node(const std::optional<IR>& n) {
    if (n) {
      node(*n);
    } else {
      out() += "null";
    }
  }

  JsonLayout json_;
};

}  // namespace ir_json_writer_detail

void ir_write_json(const IR& node, std::string& out) {
  ir_json_writer_detail::FullFormWriter(out, JsonStyle::Compact, "").node(node);
}

void ir_write_json_pretty(const IR& node, std::string& out, std::string_view indent) {
  ir_json_writer_detail::FullFormWriter(out, JsonStyle::Pretty, indent).node(node);
}

std::string to_json(const IR& node, JsonStyle style) {
  std::string out;
  out.reserve(128);
  if (style == JsonStyle::Pretty) {
    ir_write_json_pretty(node, out);
  } else {
    ir_write_json(node, out);
  }
  return out;
}

}  // namespace velmor::ir
