// Registers the parser binding with module _vorn: TreeNode, then TreeSitterParser.
#include "runtime/module_registration.h"
#include "runtime/parser/parser_messages.h"
#include "runtime/parser/tree_node.h"
#include "runtime/parser/tree_sitter_parser.h"

namespace py = pybind11;

namespace velmor {

void register_parser(py::module_& m) {
  namespace msg = parser::msg;
  parser::register_tree_node(m);
  // The docstrings carry the text signatures; pybind11's own would replace them.
  py::options options;
  options.disable_function_signatures();
  py::class_<parser::TreeSitterParser>(m, "TreeSitterParser", msg::kTreeSitterParserDoc,
                                       py::is_final())
      .def(py::init<>())
      .def("parse", &parser::TreeSitterParser::parse, msg::kParseDoc, py::arg("source"),
           py::arg("level") = 3);
  use_bare_class_name(m, "TreeNode");
  use_bare_class_name(m, "TreeSitterParser");
}

}  // namespace velmor
