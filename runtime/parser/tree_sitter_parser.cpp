// TreeSitterParser: argument checks, the exclusive use of the parser, and the order every parse
// keeps: parse, syntax-error report, then the result for the level.
#include "runtime/parser/tree_sitter_parser.h"

#include <climits>
#include <cstring>
#include <fmt/format.h>
#include <string>

#include "core/parser/parse_memory.h"
#include "core/parser/transform.h"
#include "grammar/language.h"
#include "runtime/ir/ir_to_python.h"
#include "runtime/parser/parser_messages.h"
#include "runtime/parser/tree_node.h"
#include "tools/errors/syntax_error_report.h"

namespace py = pybind11;

namespace velmor::parser {
// Named rather than anonymous: the library is built in unity batches.
namespace tree_sitter_parser_detail {

struct TreeDeleter {
  void operator()(TSTree* tree) const { ts_tree_delete(tree); }
};
using TreeHandle = std::unique_ptr<TSTree, TreeDeleter>;

// Every byte of the message goes into the exception (PyErr_SetString would stop at a NUL).
[[noreturn]] void raise_python(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
  if (text) {
    PyErr_SetObject(type, text);
    Py_DECREF(text);
  }
  throw py::error_already_set();
}

[[noreturn]] void raise_argument_type(const char* name, const char* expected, const py::handle& value) {
  raise_python(PyExc_TypeError, fmt::format(msg::kArgumentType, name, expected,
                                            Py_TYPE(value.ptr())->tp_name));
}

// The level as a 32-bit int, with the interpreter's own conversion errors.
int32_t level_argument(const py::object& level) {
  if (!PyLong_Check(level.ptr())) raise_argument_type("level", "int", level);
  long value = PyLong_AsLong(level.ptr());
  if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (value > INT32_MAX) raise_python(PyExc_OverflowError, msg::kIntAboveMaximum);
  if (value < INT32_MIN) raise_python(PyExc_OverflowError, msg::kIntBelowMinimum);
  return static_cast<int32_t>(value);
}

// Marks the parser busy for one parse; a second parse meanwhile fails instead of sharing it.
class ExclusiveUse {
 public:
  explicit ExclusiveUse(bool& flag) : flag_(flag) {
    if (flag_) throw std::runtime_error(std::string(msg::kAlreadyBorrowed));
    flag_ = true;
  }
  ~ExclusiveUse() { flag_ = false; }
  ExclusiveUse(const ExclusiveUse&) = delete;
  ExclusiveUse& operator=(const ExclusiveUse&) = delete;

 private:
  bool& flag_;
};

// The Python objects of one node's IR; a transform error is a ValueError with its text.
py::object transformed_node(TSNode node, std::string_view source) {
  TransformResult result = transform_node(node, source);
  if (!result) raise_python(PyExc_ValueError, result.error());
  vm::PyRef converted = ir::ir_to_python_nodes(std::move(*result));
  if (!converted) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(converted.release());
}

// Levels other than 0: a source file becomes the list of its statements' Python nodes, without
// the ones that transform to nothing (comments and the like; a written `None` stays).
py::object transformed_program(TSNode root, std::string_view source) {
  if (std::strcmp(ts_node_type(root), "source_file") != 0) return transformed_node(root, source);
  py::list statements;
  const uint32_t count = ts_node_named_child_count(root);
  for (uint32_t i = 0; i < count; ++i) {
    const TSNode child = ts_node_named_child(root, i);
    py::object statement = transformed_node(child, source);
    if (statement.is_none() && !subtree_has_none_literal(child)) continue;
    statements.append(statement);
  }
  return statements;
}

}  // namespace tree_sitter_parser_detail

TreeSitterParser::TreeSitterParser() : parser_(ts_parser_new()) {
  const TSLanguage* language = tree_sitter_velmor();
  if (!ts_parser_set_language(parser_.get(), language)) {
    std::string mismatch = fmt::format(msg::kIncompatibleLanguage,
                                       ts_language_version(language),
                                       TREE_SITTER_MIN_COMPATIBLE_LANGUAGE_VERSION,
                                       TREE_SITTER_LANGUAGE_VERSION);
    throw std::runtime_error(fmt::format(msg::kFailedToSetLanguage, mismatch));
  }
}

py::object TreeSitterParser::parse(const py::object& source, const py::object& level) {
  using namespace tree_sitter_parser_detail;
  if (!PyUnicode_Check(source.ptr())) raise_argument_type("source", "str", source);
  int32_t parse_level = level_argument(level);
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(source.ptr(), &size);
  if (!utf8) throw py::error_already_set();
  // The runtime addresses bytes with 32 bits; a longer text cannot be parsed at all.
  if (static_cast<uint64_t>(size) > UINT32_MAX) raise_python(PyExc_SyntaxError, msg::kParseFailed);
  auto text = std::make_shared<const std::string>(utf8, static_cast<size_t>(size));

  ExclusiveUse use(in_use_);
  TreeHandle tree;
  std::optional<std::string> report;
  {
    py::gil_scoped_release unlocked;
    ParseMemoryGuard memory(parser_.get(), text->size());
    tree.reset(ts_parser_parse_string(parser_.get(), nullptr, text->data(),
                                      static_cast<uint32_t>(text->size())));
    if (tree) report = tools::syntax_error_report(ts_tree_root_node(tree.get()), *text);
    memory.check();
  }
  if (!tree) raise_python(PyExc_SyntaxError, msg::kParseFailed);
  if (report) raise_python(PyExc_SyntaxError, *report);
  const TSNode root = ts_tree_root_node(tree.get());
  if (parse_level == 0) return build_tree_node(root, std::move(text));
  return transformed_program(root, *text);
}

}  // namespace velmor::parser
