// TreeNode construction, outline and Python class. Every walk here uses an explicit stack:
// source text can nest as deep as the parser accepts, far beyond the C stack.
#include "runtime/parser/tree_node.h"

#include <cstring>
#include <new>
#include <fmt/format.h>
#include <vector>

#include "core/unicode_text.h"
#include "runtime/parser/parser_messages.h"

namespace py = pybind11;

namespace velmor::parser {
// Named rather than anonymous: the library is built in unity batches.
namespace tree_node_detail {

// Owns a tree cursor for the length of one walk.
class Cursor {
 public:
  explicit Cursor(TSNode node) : cursor_(ts_tree_cursor_new(node)) {}
  ~Cursor() { ts_tree_cursor_delete(&cursor_); }
  Cursor(const Cursor&) = delete;
  Cursor& operator=(const Cursor&) = delete;

  TSNode node() const { return ts_tree_cursor_current_node(&cursor_); }
  bool first_child() { return ts_tree_cursor_goto_first_child(&cursor_); }
  bool next_sibling() { return ts_tree_cursor_goto_next_sibling(&cursor_); }
  bool parent() { return ts_tree_cursor_goto_parent(&cursor_); }

 private:
  mutable TSTreeCursor cursor_;
};

// The runtime's symbol of error nodes (its public API has no name for it).
constexpr TSSymbol kErrorSymbol = static_cast<TSSymbol>(-1);

// One Python str per node kind and tree, instead of one per node. Hidden like pybind11's own
// types, which it holds.
class [[gnu::visibility("hidden")]] KindNames {
 public:
  py::str of(TSNode node) {
    TSSymbol symbol = ts_node_symbol(node);
    size_t slot = symbol == kErrorSymbol ? 0 : size_t{symbol} + 1;
    if (slot >= names_.size()) names_.resize(slot + 1);
    if (!names_[slot]) names_[slot] = py::str(ts_node_type(node));
    return py::reinterpret_borrow<py::str>(names_[slot]);
  }

 private:
  std::vector<py::object> names_{};  // null until the kind is first met
};

py::object make_node(TSNode node, const std::shared_ptr<const std::string>& source,
                     KindNames& kinds, std::vector<py::object>& children) {
  TreeNode copy;
  copy.source = source;
  copy.kind = kinds.of(node);
  copy.start_byte = ts_node_start_byte(node);
  copy.end_byte = ts_node_end_byte(node);
  TSPoint start = ts_node_start_point(node);
  TSPoint end = ts_node_end_point(node);
  copy.start_row = start.row;
  copy.start_col = start.column;
  copy.end_row = end.row;
  copy.end_col = end.column;
  // pybind11's own tuple turns a failed allocation into a RuntimeError; the MemoryError stands.
  PyObject* raw = PyTuple_New(static_cast<Py_ssize_t>(children.size()));
  if (raw == nullptr) throw py::error_already_set();
  py::tuple tuple = py::reinterpret_steal<py::tuple>(raw);
  for (size_t i = 0; i < children.size(); ++i) tuple[i] = std::move(children[i]);
  copy.children = std::move(tuple);
  // pybind11 uses the Python object it allocates for a new instance without checking it, so an
  // allocation failure there would crash the process. Allocate (and free) a block of the same
  // size first: running out of memory surfaces here as MemoryError, and the instance then takes
  // the block just freed.
  static const Py_ssize_t instance_size = reinterpret_cast<PyTypeObject*>(py::type::of<TreeNode>().ptr())->tp_basicsize;
  void* probe = PyObject_Malloc(static_cast<size_t>(instance_size));
  if (probe == nullptr) throw std::bad_alloc();
  PyObject_Free(probe);
  return py::cast(std::move(copy), py::return_value_policy::move);
}

// The quoted text of a leaf in the outline. Texts with a line break are escaped so the
// outline keeps one node per line.
std::string quoted_leaf_text(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return fmt::format("\"{}\"", text);
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '\\': out += "\\\\"; ++i; continue;
      case '"': out += "\\\""; ++i; continue;
      case '\0': out += "\\0"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    // The text is valid UTF-8 (an invalid range has empty text). Escape the C1 controls and
    // the invisible format and separator characters; keep everything else as written.
    char32_t cp;
    const size_t length = unicode::decode_utf8(text, i, cp);
    bool invisible = (cp >= 0x80 && cp <= 0x9F) || cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) ||
                     (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2060 && cp <= 0x2064) ||
                     cp == 0xFEFF;
    if (invisible) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(cp));
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  out += '"';
  return out;
}

constexpr size_t kMaxShownLeafBytes = 39;

// Strict UTF-8, as Python's decoder reads it: no overlong forms, surrogates or values past
// U+10FFFF.
bool is_valid_utf8(std::string_view text) { return unicode::is_well_formed_utf8(text); }

}  // namespace tree_node_detail

std::string_view TreeNode::text_bytes() const {
  if (!source || start_byte > end_byte || end_byte > source->size()) return {};
  std::string_view bytes(source->data() + start_byte, end_byte - start_byte);
  return bytes;
}

py::str TreeNode::text() const {
  std::string_view bytes = text_bytes();
  if (!tree_node_detail::is_valid_utf8(bytes)) return py::str("");
  return py::str(bytes.data(), bytes.size());
}

py::object build_tree_node(TSNode node, std::shared_ptr<const std::string> source) {
  using namespace tree_node_detail;
  struct Open {
    TSNode node;
    std::vector<py::object> children;
  };
  KindNames kinds;
  Cursor cursor(node);
  std::vector<Open> open;
  for (;;) {
    TSNode current = cursor.node();
    if (cursor.first_child()) {
      open.push_back({current, {}});
      continue;
    }
    std::vector<py::object> no_children;
    py::object built = make_node(current, source, kinds, no_children);
    // Close every node whose last child this was, then move on to the next sibling.
    for (;;) {
      if (open.empty()) return built;
      open.back().children.push_back(std::move(built));
      if (cursor.next_sibling()) break;
      cursor.parent();
      Open finished = std::move(open.back());
      open.pop_back();
      built = make_node(finished.node, source, kinds, finished.children);
    }
  }
}

std::string pretty(const TreeNode& root) {
  using namespace tree_node_detail;
  struct Visit {
    const TreeNode* node;
    size_t depth;
    size_t next_child;
  };
  std::string out;
  std::vector<Visit> stack{{&root, 0, 0}};
  while (!stack.empty()) {
    Visit& visit = stack.back();
    const TreeNode& node = *visit.node;
    size_t child_count = node.children.size();
    if (visit.next_child == 0) {
      out.append(2 * visit.depth, ' ');
      out += '(';
      out += node.kind.cast<std::string_view>();
      if (child_count == 0) {
        std::string_view text = node.text_bytes();
        if (!text.empty() && text.size() <= kMaxShownLeafBytes && is_valid_utf8(text)) {
          out += ' ';
          out += quoted_leaf_text(text);
        }
        out += ')';
        stack.pop_back();
        continue;
      }
    }
    if (visit.next_child < child_count) {
      const TreeNode& child = node.children[visit.next_child].cast<const TreeNode&>();
      size_t depth = visit.depth + 1;
      visit.next_child++;
      out += '\n';
      stack.push_back({&child, depth, 0});  // invalidates `visit`
      continue;
    }
    out += '\n';
    out.append(2 * visit.depth, ' ');
    out += ')';
    stack.pop_back();
  }
  return out;
}

bool subtree_has_none_literal(TSNode node) {
  using namespace tree_node_detail;
  Cursor cursor(node);
  for (;;) {
    if (std::strcmp(ts_node_type(cursor.node()), "none") == 0) return true;
    if (cursor.first_child()) continue;
    for (;;) {
      if (cursor.next_sibling()) break;
      if (!cursor.parent()) return false;
    }
  }
}

void register_tree_node(py::module_& m) {
  py::options options;
  options.disable_function_signatures();
  py::class_<TreeNode> tree_node_class(m, "TreeNode", msg::kTreeNodeDoc, py::is_final());
  define_members_on_first_use(tree_node_class, +[](py::class_<TreeNode>& cls) {
    cls.def_property_readonly("kind", [](const TreeNode& n) { return n.kind; })
        .def_property_readonly("start_byte", [](const TreeNode& n) { return n.start_byte; })
        .def_property_readonly("end_byte", [](const TreeNode& n) { return n.end_byte; })
        .def_property_readonly("start_row", [](const TreeNode& n) { return n.start_row; })
        .def_property_readonly("start_col", [](const TreeNode& n) { return n.start_col; })
        .def_property_readonly("end_row", [](const TreeNode& n) { return n.end_row; })
        .def_property_readonly("end_col", [](const TreeNode& n) { return n.end_col; })
        .def_property_readonly("text", &TreeNode::text)
        .def_property_readonly("children", [](const TreeNode& n) { return py::list(n.children); })
        .def("pretty", &pretty, msg::kPrettyDoc)
        .def("__repr__", [](const TreeNode& n) {
          return fmt::format(msg::kTreeNodeRepr, n.kind.cast<std::string_view>(),
                             n.start_byte, n.end_byte);
        });
  });
}

}  // namespace velmor::parser
